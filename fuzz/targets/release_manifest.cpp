// The signed release manifest and the texts around it. The input holds a manifest text, then after three zero
// bytes a second text, read as a signature file, a public key list and a secret key file. A manifest that is
// accepted is exactly what the writer writes for it (the parser takes nothing else), lists listable paths in
// ascending order once each, and reads back the same; every key and signature accepted has its size and writes
// back to the same value; and (for a sample) a manifest signed with a key verifies under it and not when changed.
#include "fuzzsupport.h"

#include "release/releasemanifest.h"
#include "release/signing.h"

namespace {

bool sameManifest(const ReleaseManifest &a, const ReleaseManifest &b)
{
    if (a.version != b.version || a.projectType != b.projectType || a.signedAt != b.signedAt ||
        a.expiresAt != b.expiresAt || a.files.size() != b.files.size())
        return false;
    for (int i = 0; i < a.files.size(); ++i) {
        const ReleaseFile &x = a.files.at(i);
        const ReleaseFile &y = b.files.at(i);
        if (x.path != y.path || x.size != y.size || x.sha256 != y.sha256)
            return false;
    }
    return true;
}

void checkManifest(const QByteArray &text)
{
    ReleaseManifest manifest;
    QString error;
    if (!release::parseManifest(text, manifest, error)) {
        FUZZ_CHECK(!error.isEmpty(), QStringLiteral("refused without a reason"));
        return;
    }
    FUZZ_CHECK(release::writeManifest(manifest) == text,
               QStringLiteral("accepted a text the writer does not write:\n") + QString::fromUtf8(text));
    FUZZ_CHECK(release::isListableVersion(manifest.version), manifest.version);
    for (int i = 0; i < manifest.files.size(); ++i) {
        const ReleaseFile &file = manifest.files.at(i);
        FUZZ_CHECK(release::isListablePath(file.path) && file.size >= 0 && file.sha256.size() == 32, file.path);
        if (i > 0)
            FUZZ_CHECK(manifest.files.at(i - 1).path.toUtf8() < file.path.toUtf8(),
                       QStringLiteral("out of order or twice: ") + file.path);
        FUZZ_CHECK(manifest.find(file.path) == &file, QStringLiteral("not found by its path: ") + file.path);
    }
    ReleaseManifest again;
    FUZZ_CHECK(release::parseManifest(release::writeManifest(manifest), again, error) && sameManifest(manifest, again),
               error);
}

void checkKeysAndSignatures(const QByteArray &text, bool sampled, const QByteArray &manifestText)
{
    QByteArray signature;
    if (signing::parseSignatureFile(text, signature))
        FUZZ_CHECK(signature.size() == signing::SignatureBytes, QString::number(signature.size()));

    QVector<QByteArray> keys;
    QString error;
    if (signing::parsePublicKeyList(QString::fromUtf8(text), keys, error)) {
        for (const QByteArray &key : qAsConst(keys)) {
            QByteArray back;
            FUZZ_CHECK(key.size() == signing::PublicKeyBytes &&
                           signing::parsePublicKey(signing::publicKeyText(key), back) && back == key,
                       QStringLiteral("a public key does not write back"));
        }
    }

    signing::KeyPair pair;
    if (signing::parseSecretKeyFile(text, pair, error)) {
        FUZZ_CHECK(pair.publicKey.size() == signing::PublicKeyBytes && pair.secretKey.size() == 64,
                   QStringLiteral("key sizes"));
        signing::KeyPair back;
        FUZZ_CHECK(signing::parseSecretKeyFile(signing::secretKeyFileText(pair), back, error) &&
                       back.publicKey == pair.publicKey && back.secretKey == pair.secretKey,
                   QStringLiteral("a secret key does not write back: ") + error);
    }

    if (!sampled)
        return;
    static const signing::KeyPair fixed = signing::generateKeyPair();
    QByteArray signed_;
    FUZZ_CHECK(signing::parseSignatureFile(signing::signatureFileText(manifestText, fixed.secretKey), signed_),
               QStringLiteral("our own signature file does not read"));
    FUZZ_CHECK(signing::verifiesWithAny(manifestText, signed_, {fixed.publicKey}),
               QStringLiteral("our own signature does not verify"));
    QByteArray changed = manifestText;
    changed.append('\n');
    FUZZ_CHECK(!signing::verifiesWithAny(changed, signed_, {fixed.publicKey}),
               QStringLiteral("a changed manifest verifies"));
}

} // namespace

int fuzzReleaseManifest(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    static const bool started = signing::initialise();
    FUZZ_CHECK(started, QStringLiteral("libsodium does not start"));
    QByteArray manifestText;
    QByteArray other;
    splitAt(QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size)), QByteArray(3, '\0'), manifestText,
            other);
    checkManifest(manifestText);
    checkKeysAndSignatures(other, fuzzSampled(data, size), manifestText);
    return 0;
}
