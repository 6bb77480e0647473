// How every https request of the HTTP channel is secured: the server's certificate verified against the system's
// CAs and those of [Update] CaFile, its key held to [Update] PinnedKeys, and each failure named with its cause.
#pragma once

#include <QByteArray>
#include <QString>

class ConfigStore;
class QNetworkReply;
class QNetworkRequest;
class QSslCertificate;

class TlsPolicy
{
public:
    // Why the TLS settings cannot be used (a CaFile that cannot be read or holds no certificate, a pin that is no
    // SHA-256 digest); empty when they can.
    static QString setUpProblem(const ConfigStore &config);

    // Gives an https request its TLS configuration; other requests stay as they are.
    static void prepare(QNetworkRequest &request);
    // Records the certificate errors of reply's handshake and aborts it when the server's key matches no pin.
    static void watch(QNetworkReply *reply);
    // Why reply failed in TLS, naming the cause and the URL; empty when it did not.
    static QString failureOf(QNetworkReply *reply);

    // The base64 SHA-256 of certificate's SubjectPublicKeyInfo, as [Update] PinnedKeys lists it.
    static QByteArray pinOf(const QSslCertificate &certificate);
};
