// Ed25519 keys and detached signatures through libsodium, SHA-256 through OpenSSL, in the text forms the tools
// and the settings use: a public key is one base64 line, a signature file one base64 line, a secret key file a
// header line and one base64 line.
#pragma once

#include "base/evphash.h"

#include <QByteArray>
#include <QString>
#include <QVector>

// The digest and size of a file, streamed from disk; false when it cannot be read whole.
bool sha256OfFile(const QString &path, QByteArray &digest, qint64 &size);

namespace signing {

// The key and signature sizes of Ed25519.
constexpr int PublicKeyBytes = 32;
constexpr int SignatureBytes = 64;

// false when libsodium cannot start; every function below calls it.
bool initialise();

struct KeyPair
{
    QByteArray publicKey; // 32 bytes
    QByteArray secretKey; // 64 bytes (seed and public key)
};

KeyPair generateKeyPair();

// The secret key file's text, and back; reading checks that the public half belongs to the secret one.
QByteArray secretKeyFileText(const KeyPair &keys);
bool parseSecretKeyFile(const QByteArray &text, KeyPair &keys, QString &error);

// Writes a new secret key file readable by its owner only; refuses to replace an existing file.
bool writeSecretKeyFile(const QString &path, const KeyPair &keys, QString &error);
bool readSecretKeyFile(const QString &path, KeyPair &keys, QString &error);

// One public key as base64 text, and back (exactly 32 bytes of strict base64).
QString publicKeyText(const QByteArray &publicKey);
bool parsePublicKey(const QString &text, QByteArray &publicKey);

// The keys of a comma-separated list ("[Update] PublicKey"); empty items are skipped. false with the item
// that is no key.
bool parsePublicKeyList(const QString &text, QVector<QByteArray> &keys, QString &error);

// The signature file's text of a message (base64 line), and the raw signature of such a text.
QByteArray signatureFileText(const QByteArray &message, const QByteArray &secretKey);
bool parseSignatureFile(const QByteArray &text, QByteArray &signature);

// True when the signature is valid for the message under one of the keys.
bool verifiesWithAny(const QByteArray &message, const QByteArray &signature, const QVector<QByteArray> &keys);

} // namespace signing
