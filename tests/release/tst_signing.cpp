// Ed25519 through libsodium in the tool's text forms: signatures verify only with their key, key files
// are private and never replaced, damaged texts are refused.
#include "release/signing.h"

#include "support/testappfolder.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

#ifdef Q_OS_WIN
// Wine's ntdll exports wine_get_version and that of Windows does not, so finding the name is
// enough and the function need not be called. GetModuleHandleW adds no reference to the module, so
// there is nothing to release.
bool runsUnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The access list of path in SDDL form, "D:P(A;;FA;;;S-1-5-...)".
QString accessListOf(const QString &path)
{
    // GetNamedSecurityInfoW allocates one block, the descriptor, and accessList points into it.
    // That is why the descriptor alone is freed below.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL accessList = nullptr;
    // The call returns its error code directly instead of leaving it to GetLastError. On failure
    // the null string goes back, which cannot pass the prefix check in the key file test.
    if (GetNamedSecurityInfoW(path.toStdWString().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &accessList, nullptr, &descriptor) != ERROR_SUCCESS)
        return QString();
    wchar_t *text = nullptr;
    QString result;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
        // fromWCharArray copies the text, so the buffer can go straight away. If the conversion
        // fails, result stays null and there is no text to free.
        result = QString::fromWCharArray(text);
        LocalFree(text);
    }
    LocalFree(descriptor);
    return result;
}
#endif

// QtTest runs the private slots in the order of their declaration; a slot with the suffix _data
// fills the table that its namesake then goes through row by row. The slots share no state: keys,
// folders and error texts are made afresh in each.
class TestSigning : public QObject
{
    Q_OBJECT

private slots:
    void sha256StreamsLikeOneBlock();
    void signatureVerifiesWithItsKeyOnly();
    void keyListRotation();
    void publicKeyTexts_data();
    void publicKeyTexts();
    void signatureTexts_data();
    void signatureTexts();
    void keyFileIsPrivateAndNeverReplaced();
    void damagedKeyFileIsRefused_data();
    void damagedKeyFileIsRefused();
};

void TestSigning::sha256StreamsLikeOneBlock()
{
    // The input "abc" comes in two uneven pieces, so the digest is right only if addData carries
    // the unfinished block from one call to the next. The second digest below is that of no input
    // at all.
    Sha256 hash;
    hash.addData(QByteArray("a"));
    hash.addData(QByteArray("bc"));
    QCOMPARE(hash.result().toHex(), QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // result() starts afresh.
    QCOMPARE(hash.result().toHex(), QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

void TestSigning::signatureVerifiesWithItsKeyOnly()
{
    const signing::KeyPair keys = signing::generateKeyPair();
    const signing::KeyPair other = signing::generateKeyPair();
    const QByteArray message = "update-release 1\n";
    QByteArray signature;
    // The signature takes the way of a real one, out to the file text and back through the parser,
    // so the checks below work on parsed bytes.
    QVERIFY(signing::parseSignatureFile(signing::signatureFileText(message, keys.secretKey), signature));
    QVERIFY(signing::verifiesWithAny(message, signature, {keys.publicKey}));
    QVERIFY(!signing::verifiesWithAny(message, signature, {other.publicKey}));
    QVERIFY(!signing::verifiesWithAny(message + ' ', signature, {keys.publicKey}));
    // An empty key list must refuse: with no key configured, nothing counts as signed.
    QVERIFY(!signing::verifiesWithAny(message, signature, {}));
    QByteArray flipped = signature;
    // Turning the lowest bit of one byte keeps the length, so the refusal has to come from the
    // signature check and not from a check of the size.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    QVERIFY(!signing::verifiesWithAny(message, flipped, {keys.publicKey}));
}

void TestSigning::keyListRotation()
{
    const signing::KeyPair oldKeys = signing::generateKeyPair();
    const signing::KeyPair newKeys = signing::generateKeyPair();
    QVector<QByteArray> keys;
    QString error;
    // Blanks around the comma and a comma at the end are both allowed: the list still counts two
    // keys, and the empty piece after the last comma is not an error.
    const QString setting = signing::publicKeyText(oldKeys.publicKey) + QStringLiteral(" , ") +
                            signing::publicKeyText(newKeys.publicKey) + QLatin1Char(',');
    QVERIFY2(signing::parsePublicKeyList(setting, keys, error), qPrintable(error));
    QCOMPARE(keys.size(), 2);
    QByteArray signature;
    // The message is signed with the key that stands second in the setting, so a check that
    // stopped at the first key would fail here.
    QVERIFY(signing::parseSignatureFile(signing::signatureFileText("m", newKeys.secretKey), signature));
    QVERIFY(signing::verifiesWithAny("m", signature, keys));

    // The setting ends in a comma, so "nokey" becomes a third entry after two good ones. One bad
    // entry spoils the whole list: keys still holds two from the call above and must come back
    // empty, not half filled.
    QVERIFY(!signing::parsePublicKeyList(setting + QStringLiteral("nokey"), keys, error));
    QVERIFY2(error.contains(QStringLiteral("nokey")), qPrintable(error));
    QVERIFY(keys.isEmpty());
}

void TestSigning::publicKeyTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // 32 bytes are ten groups of three and two left over, so Base64 gives 40 + 4 = 44 characters,
    // the last of them a single "=".
    const QString good = signing::publicKeyText(QByteArray(32, '\x07'));
    QTest::newRow("44 characters") << good << true;
    // 31 and 33 bytes also encode to 44 characters (40 + 4 and 11 * 4), so the length of the text
    // cannot tell these rows from a good key; the decoded size must be checked.
    QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, '\x07').toBase64()) << false;
    QTest::newRow("33 bytes") << QString::fromLatin1(QByteArray(33, '\x07').toBase64()) << false;
    QTest::newRow("no padding") << good.left(43) << false;
    // The bytes 0xfb encode to the values 62, 63, 47 and 59, so the text holds "-" and "_", the
    // two characters in which the URL alphabet differs. The padding is kept, and the length is 44
    // as in a good key.
    QTest::newRow("url alphabet") << QString::fromLatin1(QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding))
                                  << false;
    // Qt's default Base64 decoding skips characters outside the alphabet and would return the
    // right 32 bytes here, so the parser has to be stricter than that.
    QTest::newRow("inner space") << good.left(20) + QLatin1Char(' ') + good.mid(20) << false;
    QTest::newRow("empty") << QString() << false;
}

void TestSigning::publicKeyTexts()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QByteArray key;
    QCOMPARE(signing::parsePublicKey(text, key), valid);
    if (valid)
        QCOMPARE(key.size(), signing::PublicKeyBytes);
}

void TestSigning::signatureTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    // 64 bytes give 88 characters, with "==" at the end. The rows below vary what surrounds this
    // text, then the bytes themselves.
    const QByteArray good = QByteArray(64, '\x05').toBase64();
    QTest::newRow("one line") << good + '\n' << true;
    QTest::newRow("no line feed") << good << false;
    QTest::newRow("two line feeds") << good + "\n\n" << false;
    QTest::newRow("carriage return") << good + "\r\n" << false;
    QTest::newRow("raw bytes") << QByteArray(64, '\x05') << false;
    // 63 bytes encode to 84 characters without padding: well-formed Base64 with its line feed,
    // wrong in the decoded size alone.
    QTest::newRow("63 bytes") << QByteArray(63, '\x05').toBase64() + '\n' << false;
}

void TestSigning::signatureTexts()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QByteArray signature;
    QCOMPARE(signing::parseSignatureFile(text, signature), valid);
}

void TestSigning::keyFileIsPrivateAndNeverReplaced()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("release.key"));
    const signing::KeyPair keys = signing::generateKeyPair();
    QString error;
    QVERIFY2(signing::writeSecretKeyFile(path, keys, error), qPrintable(error));
#ifdef Q_OS_WIN
    // One entry, for this user, and nothing inherited from the folder. Wine keeps no access lists on files
    // (it makes one up from the Unix mode), so only a real Windows shows it.
    const QString accessList = accessListOf(path);
    // In the expected text P bars inheritance from the folder, A allows and FA is full access to
    // the file. Each entry stands in its own brackets, so counting the opening ones counts the
    // entries.
    if (!runsUnderWine()) {
        QVERIFY2(accessList.startsWith(QStringLiteral("D:P(A;;FA;;;S-1-5-")), qPrintable(accessList));
        QCOMPARE(accessList.count(QLatin1Char('(')), 1);
    }
#else
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    // st_mode also carries the file type, which the mask removes. What is left includes the
    // setuid, setgid and sticky bits, so the mode must be exactly 0600.
    QCOMPARE(status.st_mode & 07777, static_cast<mode_t>(0600));
#endif

    signing::KeyPair read;
    QVERIFY2(signing::readSecretKeyFile(path, read, error), qPrintable(error));
    QCOMPARE(read.publicKey, keys.publicKey);
    QCOMPARE(read.secretKey, keys.secretKey);

    // The second attempt brings a new key pair, so even a partial overwrite would show as a
    // difference from these bytes.
    const QByteArray before = readFile(path);
    QVERIFY(!signing::writeSecretKeyFile(path, signing::generateKeyPair(), error));
    QVERIFY2(error.contains(QStringLiteral("already exists")), qPrintable(error));
    QCOMPARE(readFile(path), before);

    // A link planted where the key goes is not followed.
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    const QString link = dir.filePath(QStringLiteral("link.key"));
    // The target does not exist, so the link dangles. A check that follows links would take the
    // name for free, and opening it for writing would create the key at the target.
    QVERIFY(QFile::link(target, link));
    QVERIFY(!signing::writeSecretKeyFile(link, keys, error));
    QVERIFY(!QFileInfo::exists(target));
}

void TestSigning::damagedKeyFileIsRefused_data()
{
    QTest::addColumn<QByteArray>("text");
    const signing::KeyPair keys = signing::generateKeyPair();
    const QByteArray good = signing::secretKeyFileText(keys);
    QByteArray swappedHalf = keys.secretKey;
    // libsodium's secret key is the 32-byte seed followed by the 32-byte public key. Replacing the
    // second half keeps the size right but leaves two halves that do not belong together.
    swappedHalf.replace(32, 32, signing::generateKeyPair().publicKey);
    // The copy is needed because replace() changes the array it is called on, and good is used
    // again in the next row.
    QTest::newRow("other header") << QByteArray(good).replace("update-signing-key 1", "update-signing-key 2");
    QTest::newRow("no final line feed") << good.chopped(1);
    // Header and line feed are right here, but 32 bytes stand where a secret key has 64.
    QTest::newRow("public key only") << QByteArray("update-signing-key 1\n") + keys.publicKey.toBase64() + '\n';
    QTest::newRow("public half of another key") << QByteArray("update-signing-key 1\n") + swappedHalf.toBase64() + '\n';
    QTest::newRow("empty") << QByteArray();
}

void TestSigning::damagedKeyFileIsRefused()
{
    QFETCH(QByteArray, text);
    signing::KeyPair keys;
    QString error;
    QVERIFY(!signing::parseSecretKeyFile(text, keys, error));
    // error is new for each row, so a text in it can only come from this refusal.
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(TestSigning)
#include "tst_signing.moc"
