#include "http/tlspolicy.h"

#include "config/configstore.h"

#include <QCryptographicHash>
#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslKey>
#include <QStringList>

#include <algorithm>
#include <optional>

namespace {

// Where watch() leaves the failure text on the reply, for whichever failure path reads the reply, and whether
// the reply's server key was held to the pins.
constexpr const char *FailureProperty = "tlsFailure";
constexpr const char *PinCheckedProperty = "tlsPinChecked";

struct CaFileCertificates
{
    QList<QSslCertificate> certificates;
    QString problem; // why there are none
};

CaFileCertificates readCaFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {{}, QStringLiteral("cannot be read (%1)").arg(file.errorString())};
    QList<QSslCertificate> certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    certificates.erase(std::remove_if(certificates.begin(), certificates.end(),
                                      [](const QSslCertificate &certificate) { return certificate.isNull(); }),
                       certificates.end());
    if (certificates.isEmpty())
        return {{}, QStringLiteral("holds no PEM certificate")};
    return {certificates, QString()};
}

// The system's CAs with CaFile's; the system store is read once per CaFile, not once per request.
QList<QSslCertificate> trustedCertificates(const QString &caFile)
{
    static QString readPath;
    static QList<QSslCertificate> trusted;
    if (readPath != caFile || trusted.isEmpty()) {
        readPath = caFile;
        trusted = QSslConfiguration::systemCaCertificates() + readCaFile(caFile).certificates;
    }
    return trusted;
}

QString withUrl(QNetworkReply *reply, const QString &cause)
{
    return cause + QStringLiteral("（") + reply->request().url().toDisplayString() + QStringLiteral("）");
}

// The first cause stays: an abort after it adds only its own cancel.
void fail(QNetworkReply *reply, const QString &cause)
{
    if (reply->property(FailureProperty).toString().isEmpty())
        reply->setProperty(FailureProperty, withUrl(reply, cause));
}

} // namespace

QString TlsPolicy::setUpProblem(const ConfigStore &config)
{
    const QString caFile = config.caFilePath();
    if (!caFile.isEmpty()) {
        const QString problem = readCaFile(caFile).problem;
        if (!problem.isEmpty())
            return QStringLiteral("[Update] CaFile \"%1\" %2; nothing is checked or changed").arg(caFile, problem);
    }
    if (!config.pinnedKeys())
        return QStringLiteral("[Update] PinnedKeys \"%1\" is no comma list of base64 SHA-256 digests (32 bytes "
                              "each); nothing is checked or changed")
            .arg(config.pinnedKeysText());
    return QString();
}

void TlsPolicy::prepare(QNetworkRequest &request)
{
    if (request.url().scheme() != QLatin1String("https"))
        return;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Verification is never relaxed: no setting turns it off, and no certificate error is ignored.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString caFile = ConfigStore::instance().caFilePath();
    // A CA list of one's own replaces the system's, which Qt would otherwise load as it needs them: both go in.
    if (!caFile.isEmpty())
        tls.setCaCertificates(trustedCertificates(caFile));
    request.setSslConfiguration(tls);
}

void TlsPolicy::watch(QNetworkReply *reply)
{
    if (reply->request().url().scheme() != QLatin1String("https"))
        return;
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [reply](const QList<QSslError> &errors) {
        QStringList causes;
        for (const QSslError &error : errors)
            causes.append(error.errorString());
        fail(reply, QStringLiteral("TLS证书验证失败：") + causes.join(QStringLiteral("; ")));
    });
    const std::optional<QList<QByteArray>> pins = ConfigStore::instance().pinnedKeys();
    if (pins && pins->isEmpty())
        return;
    // A pin is checked after, never instead of, the verification. A reply on a connection kept from an earlier
    // one may not see encrypted(): the check runs again before its headers are taken, once.
    const auto checkPin = [reply, pins]() {
        if (reply->property(PinCheckedProperty).toBool())
            return;
        reply->setProperty(PinCheckedProperty, true);
        const QByteArray pin = pinOf(reply->sslConfiguration().peerCertificate());
        if (pins && pins->contains(QByteArray::fromBase64(pin)))
            return;
        fail(reply, QStringLiteral("TLS公钥与[Update] PinnedKeys不符"));
        reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::encrypted, reply, checkPin);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, checkPin);
}

QString TlsPolicy::failureOf(QNetworkReply *reply)
{
    const QString failure = reply->property(FailureProperty).toString();
    if (!failure.isEmpty())
        return failure;
    // A handshake that failed without a certificate error: no common protocol, or no TLS server at all.
    if (reply->error() == QNetworkReply::SslHandshakeFailedError)
        return withUrl(reply, QStringLiteral("TLS握手失败：") + reply->errorString());
    return QString();
}

QByteArray TlsPolicy::pinOf(const QSslCertificate &certificate)
{
    // Qt gives a public key in DER as its SubjectPublicKeyInfo, the bytes that openssl's "pkey -pubin -outform
    // der" prints.
    const QByteArray spki = certificate.publicKey().toDer();
    if (spki.isEmpty())
        return QByteArray();
    return QCryptographicHash::hash(spki, QCryptographicHash::Sha256).toBase64();
}
