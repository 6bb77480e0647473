// Certificates for TLS tests, made with the openssl program in a temporary folder: a CA, server certificates
// from it (for 127.0.0.1, expired, for another host) and one from a second CA, each with its key.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QTemporaryDir>

class TestCertificates
{
public:
    struct Pair
    {
        QString certificate; // PEM file
        QString key;         // PEM file
    };

    // Makes them all; isValid() says whether it worked, errorText() why not.
    TestCertificates();

    bool isValid() const { return valid; }
    QString errorText() const { return error; }

    // The CA's certificate, as [Update] CaFile takes it.
    QString caFile() const { return dir.filePath(QStringLiteral("ca.pem")); }
    // subjectAltName IP:127.0.0.1, valid now.
    Pair server() const { return pair(QStringLiteral("server")); }
    // For 127.0.0.1, but past its end.
    Pair expired() const { return pair(QStringLiteral("expired")); }
    // Valid now, for another host (DNS:wrong.example).
    Pair wrongHost() const { return pair(QStringLiteral("wronghost")); }
    // For 127.0.0.1, valid now, from a CA that caFile() does not hold.
    Pair otherCa() const { return pair(QStringLiteral("otherca-server")); }

    // The base64 SHA-256 of a certificate's SubjectPublicKeyInfo as openssl computes it ("" when it fails).
    static QByteArray pinOf(const QString &certificateFile);

private:
    Pair pair(const QString &name) const;
    bool makeCa(const QString &name);
    bool makeServer(const QString &name, const QString &ca, const QString &subjectAltName, int days);
    bool openssl(const QStringList &arguments, const QByteArray &input = QByteArray());

    QTemporaryDir dir;
    bool valid = false;
    QString error;
};

Q_DECLARE_METATYPE(TestCertificates::Pair)
