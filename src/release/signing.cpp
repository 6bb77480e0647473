/*
 * Generates, stores and reads Ed25519 keys, signs messages and checks signatures, with one strict
 * text form for each kind of data. A new pair goes through secretKeyFileText into a file created
 * for its owner alone, and comes back through parseSecretKeyFile, which derives the pair again
 * before accepting it. Signing takes the raw secret key and gives a file text; on the other side
 * parseSignatureFile recovers the raw signature and verifiesWithAny tries it against a list of raw
 * public keys. libsodium must be started before it is used, so the functions that generate, sign,
 * verify or parse a secret key call initialise first.
 */
#include "release/signing.h"

#include "base/filedigest.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QStringList>

#include <sodium.h>

#ifdef Q_OS_WIN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

const QByteArray SecretKeyHeader = "update-signing-key 1";

// Strict base64 of exactly the given length.
bool decodeBase64(const QByteArray &text, int length, QByteArray &out)
{
    const QByteArray::FromBase64Result decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the result again refuses a text that decodes but is not what toBase64 writes, so
    // each value has exactly one accepted text. out is left alone on failure.
    if (!decoded || decoded.decoded.size() != length || decoded.decoded.toBase64() != text)
        return false;
    out = decoded.decoded;
    return true;
}

} // namespace

bool sha256OfFile(const QString &path, QByteArray &digest, qint64 &size)
{
    const FileDigest file = digestFile(path, EvpHash::Algorithm::Sha256);
    // Both outputs are assigned even when the read failed; they mean something only after true.
    digest = file.digest;
    size = file.size;
    return file.isRead();
}

namespace signing {

bool initialise()
{
    // The static runs sodium_init once, even when threads arrive together, and keeps the outcome.
    // sodium_init returns 0 at first, 1 when already started and -1 on failure, hence the test for
    // a negative value.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

KeyPair generateKeyPair()
{
    initialise();
    KeyPair keys;
    // libsodium writes a fixed number of bytes through bare pointers, so both arrays need their
    // full size first.
    keys.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    keys.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(keys.publicKey.data()),
                        reinterpret_cast<unsigned char *>(keys.secretKey.data()));
    return keys;
}

QByteArray secretKeyFileText(const KeyPair &keys)
{
    return SecretKeyHeader + '\n' + keys.secretKey.toBase64() + '\n';
}

bool parseSecretKeyFile(const QByteArray &text, KeyPair &keys, QString &error)
{
    initialise();
    const QList<QByteArray> lines = text.split('\n');
    QByteArray secret;
    // Two lines that each end in a newline split into three parts, the last one empty. This
    // demands the final newline and refuses a further line or a carriage return.
    if (lines.size() != 3 || lines.at(0) != SecretKeyHeader || !lines.at(2).isEmpty() ||
        !decodeBase64(lines.at(1), crypto_sign_SECRETKEYBYTES, secret)) {
        error = QStringLiteral("not an update-signing-key 1 file");
        return false;
    }
    // The public half is stored in the secret key; it must be the one its seed gives.
    QByteArray seed(crypto_sign_SEEDBYTES, '\0');
    crypto_sign_ed25519_sk_to_seed(reinterpret_cast<unsigned char *>(seed.data()),
                                   reinterpret_cast<const unsigned char *>(secret.constData()));
    KeyPair derived;
    derived.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    derived.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(derived.publicKey.data()),
                             reinterpret_cast<unsigned char *>(derived.secretKey.data()),
                             reinterpret_cast<const unsigned char *>(seed.constData()));
    sodium_memzero(seed.data(), static_cast<size_t>(seed.size()));
    // Compares all 64 bytes: a changed seed yields another public half, and a changed public half
    // differs directly, so damage to either half shows here.
    if (derived.secretKey != secret) {
        error = QStringLiteral("the key file is damaged (its public half does not match)");
        return false;
    }
    // Assigned only after every check, so a refused text leaves the caller's pair as it was.
    keys = derived;
    return true;
}

#ifdef Q_OS_WIN
namespace {

QString windowsErrorText(DWORD code)
{
    wchar_t *text = nullptr;
    // The system allocates the buffer, which LocalFree must release. Inserts are ignored because
    // no arguments are passed for placeholders in the message. Without a message for the code,
    // text stays null: the number is shown instead, and LocalFree accepts null.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString message =
        text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("Windows error %1").arg(code);
    LocalFree(text);
    return message;
}

// The SID of the user this process runs as, in its string form ("S-1-5-21-...").
QString currentUserSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QString();
    DWORD size = 0;
    // Expected to fail: it only reports the size needed, since the SID has variable length. If
    // size stays 0, the one-byte buffer keeps the next call valid and that call fails, giving an
    // empty result.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<char[]> buffer(new char[size ? size : 1]);
    QString sid;
    wchar_t *text = nullptr;
    // The SID pointer refers into buffer, so the conversion has to happen while buffer is alive.
    if (GetTokenInformation(token, TokenUser, buffer.get(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.get())->User.Sid, &text)) {
        sid = QString::fromWCharArray(text);
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

} // namespace
#endif

bool writeSecretKeyFile(const QString &path, const KeyPair &keys, QString &error)
{
#ifdef Q_OS_WIN
    // Created with a protected DACL that lets only this user in: nothing inherited from the folder, so no
    // other local user (nor Users, nor Everyone) can read the key.
    const QString sid = currentUserSid();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // In this notation D: starts the access list, P blocks inheritance, and the one entry allows
    // (A) full file access (FA) to the SID.
    const std::wstring sddl = QStringLiteral("D:P(A;;FA;;;%1)").arg(sid).toStdWString();
    if (sid.isEmpty() ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        error = QStringLiteral("cannot make an owner-only access list for %1: %2")
                    .arg(path, windowsErrorText(GetLastError()));
        return false;
    }
    // FALSE keeps child processes from inheriting the file handle.
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    // CREATE_NEW: an existing file, or a link planted in its place, is never overwritten.
    HANDLE file = CreateFileW(native.c_str(), GENERIC_WRITE | WRITE_DAC, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Taken at once, because LocalFree and the calls that build the message can change the
    // thread's last error.
    const DWORD createError = GetLastError();
    if (file == INVALID_HANDLE_VALUE) {
        LocalFree(descriptor);
        error = createError == ERROR_FILE_EXISTS || createError == ERROR_ALREADY_EXISTS
                    ? QStringLiteral("%1 already exists; it is not replaced").arg(path)
                    : QStringLiteral("cannot create %1: %2").arg(path, windowsErrorText(createError));
        return false;
    }
    // Set once more on the open file: a file system (or Wine) that took the creation's descriptor only in part
    // gets the whole list, and a failure here leaves no readable key behind.
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL accessList = nullptr;
    const bool restricted =
        GetSecurityDescriptorDacl(descriptor, &present, &accessList, &defaulted) && present &&
        SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, accessList, nullptr) == ERROR_SUCCESS;
    // accessList points into descriptor, so this must not be freed before SetSecurityInfo has used
    // the list.
    LocalFree(descriptor);
    const QByteArray text = secretKeyFileText(keys);
    DWORD written = 0;
    // The order of the chain matters: no key byte is written unless the access list was set. A
    // short write or a failed flush counts as failure too.
    const bool whole = restricted &&
                       WriteFile(file, text.constData(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                       written == static_cast<DWORD>(text.size()) && FlushFileBuffers(file);
    // Must come before the deletion: the file was opened with no sharing, so it cannot be deleted
    // while this handle is open.
    const bool closed = CloseHandle(file);
    if (!whole || !closed) {
        error = QStringLiteral("cannot write %1").arg(path);
        // A partial file left here would make CREATE_NEW refuse the next attempt.
        DeleteFileW(native.c_str());
        return false;
    }
    return true;
#else
    const QByteArray native = QFile::encodeName(path);
    // O_EXCL: an existing file, or a link planted in its place, is never overwritten.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        // exists() follows links and denies a dangling one, which O_EXCL refuses as well, so
        // isSymLink is asked too.
        error = QFileInfo::exists(path) || QFileInfo(path).isSymLink()
                    ? QStringLiteral("%1 already exists; it is not replaced").arg(path)
                    : QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    const QByteArray text = secretKeyFileText(keys);
    // The umask may have taken bits away, never added them; make the mode exactly 0600.
    const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
                         ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size() &&
                         ::fsync(fd) == 0;
    // Closed whatever happened before, and checked, since some file systems report a failed write
    // only at this point. On failure the file is removed, or O_EXCL would refuse the next attempt.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        error = QStringLiteral("cannot write %1").arg(path);
        ::unlink(native.constData());
        return false;
    }
    return true;
#endif
}

bool readSecretKeyFile(const QString &path, KeyPair &keys, QString &error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    // A valid text has 110 bytes: 20 of header, 88 of base64 and two newlines. The limit bounds
    // the memory for a wrong file, and a longer file cut off here still fails to parse.
    const QByteArray text = file.read(4096);
    if (!parseSecretKeyFile(text, keys, error)) {
        error = path + QStringLiteral(": ") + error;
        return false;
    }
    return true;
}

QString publicKeyText(const QByteArray &publicKey)
{
    return QString::fromLatin1(publicKey.toBase64());
}

bool parsePublicKey(const QString &text, QByteArray &publicKey)
{
    // toLatin1 loses characters outside Latin-1, so the result is compared with the original text
    // as well.
    return decodeBase64(text.toLatin1(), crypto_sign_PUBLICKEYBYTES, publicKey) &&
           QString::fromLatin1(publicKey.toBase64()) == text;
}

bool parsePublicKeyList(const QString &text, QVector<QByteArray> &keys, QString &error)
{
    keys.clear();
    const QStringList items = text.split(QLatin1Char(','));
    for (const QString &item : items) {
        const QString trimmed = item.trimmed();
        // "A, ,B" gives two keys, and an empty text gives true with no keys, under which
        // verifiesWithAny accepts nothing.
        if (trimmed.isEmpty())
            continue;
        QByteArray key;
        if (!parsePublicKey(trimmed, key)) {
            error = QStringLiteral("\"%1\" is no base64 Ed25519 public key").arg(trimmed);
            // All or nothing: one bad item also drops the good keys read before it.
            keys.clear();
            return false;
        }
        keys.append(key);
    }
    return true;
}

QByteArray signatureFileText(const QByteArray &message, const QByteArray &secretKey)
{
    initialise();
    QByteArray signature(crypto_sign_BYTES, '\0');
    // The null skips the optional length output, as the signature always has 64 bytes. secretKey
    // must be a whole 64-byte key, because the call takes no length for it.
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char *>(secretKey.constData()));
    return signature.toBase64() + '\n';
}

bool parseSignatureFile(const QByteArray &text, QByteArray &signature)
{
    // Takes off exactly one newline; a second one or a carriage return stays in the text and fails
    // the strict decoding. A valid file has 89 bytes.
    return text.endsWith('\n') && decodeBase64(text.left(text.size() - 1), crypto_sign_BYTES, signature);
}

bool verifiesWithAny(const QByteArray &message, const QByteArray &signature, const QVector<QByteArray> &keys)
{
    // The verify call takes no length for signature or key, so both sizes are checked before it
    // reads them.
    if (!initialise() || signature.size() != crypto_sign_BYTES)
        return false;
    // One matching key is enough, so an old and a new key can be listed together. A key of the
    // wrong size is skipped without spoiling the others.
    for (const QByteArray &key : keys) {
        if (key.size() != crypto_sign_PUBLICKEYBYTES)
            continue;
        if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                        reinterpret_cast<const unsigned char *>(message.constData()),
                                        static_cast<unsigned long long>(message.size()),
                                        reinterpret_cast<const unsigned char *>(key.constData())) == 0)
            return true;
    }
    return false;
}

} // namespace signing
