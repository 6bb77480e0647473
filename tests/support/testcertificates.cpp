#include "support/testcertificates.h"

#include <QFile>
#include <QProcess>

#include <optional>

namespace {

const QString OpensslProgram = QStringLiteral("openssl");

// EC keys: made at once, and as good as RSA for what the tests check.
const QStringList NewKey{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes")};

// The output of one openssl run; nothing when it fails.
std::optional<QByteArray> runOpenssl(const QStringList &arguments, const QByteArray &input, QString *error)
{
    QProcess process;
    process.start(OpensslProgram, arguments);
    if (!process.waitForStarted(10000)) {
        *error = OpensslProgram + QStringLiteral(": ") + process.errorString();
        return std::nullopt;
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = OpensslProgram + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                 QString::fromLocal8Bit(process.readAllStandardError());
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

} // namespace

TestCertificates::TestCertificates()
{
    valid = dir.isValid() && makeCa(QStringLiteral("ca")) && makeCa(QStringLiteral("otherca")) &&
            makeServer(QStringLiteral("server"), QStringLiteral("ca"), QStringLiteral("IP:127.0.0.1"), 30) &&
            makeServer(QStringLiteral("expired"), QStringLiteral("ca"), QStringLiteral("IP:127.0.0.1"), -1) &&
            makeServer(QStringLiteral("wronghost"), QStringLiteral("ca"), QStringLiteral("DNS:wrong.example"), 30) &&
            makeServer(QStringLiteral("otherca-server"), QStringLiteral("otherca"), QStringLiteral("IP:127.0.0.1"), 30);
    if (!dir.isValid())
        error = QStringLiteral("no temporary folder");
}

TestCertificates::Pair TestCertificates::pair(const QString &name) const
{
    return {dir.filePath(name + QStringLiteral(".pem")), dir.filePath(name + QStringLiteral(".key"))};
}

bool TestCertificates::openssl(const QStringList &arguments, const QByteArray &input)
{
    return runOpenssl(arguments, input, &error).has_value();
}

bool TestCertificates::makeCa(const QString &name)
{
    const Pair ca = pair(name);
    return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + NewKey +
                   QStringList{QStringLiteral("-keyout"), ca.key, QStringLiteral("-out"), ca.certificate,
                               QStringLiteral("-subj"), QStringLiteral("/CN=Test CA ") + name, QStringLiteral("-days"),
                               QStringLiteral("30")});
}

bool TestCertificates::makeServer(const QString &name, const QString &ca, const QString &subjectAltName, int days)
{
    const Pair server = pair(name);
    const Pair issuer = pair(ca);
    const QString request = dir.filePath(name + QStringLiteral(".csr"));
    const QString extensions = dir.filePath(name + QStringLiteral(".ext"));
    QFile file(extensions);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write("subjectAltName=" + subjectAltName.toLatin1() + "\nbasicConstraints=CA:FALSE\n") < 0) {
        error = QStringLiteral("cannot write ") + extensions;
        return false;
    }
    file.close();
    // A negative number of days puts the end before the start, which is now: expired at once.
    return openssl(QStringList{QStringLiteral("req")} + NewKey +
                   QStringList{QStringLiteral("-keyout"), server.key, QStringLiteral("-out"), request,
                               QStringLiteral("-subj"), QStringLiteral("/CN=") + name}) &&
           openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                    QStringLiteral("-CA"), issuer.certificate, QStringLiteral("-CAkey"), issuer.key,
                    QStringLiteral("-set_serial"), QString::number(qHash(name)), QStringLiteral("-days"),
                    QString::number(days), QStringLiteral("-extfile"), extensions, QStringLiteral("-out"),
                    server.certificate});
}

QByteArray TestCertificates::pinOf(const QString &certificateFile)
{
    QString error;
    const std::optional<QByteArray> publicKey =
        runOpenssl({QStringLiteral("x509"), QStringLiteral("-in"), certificateFile, QStringLiteral("-noout"),
                    QStringLiteral("-pubkey")},
                   QByteArray(), &error);
    const std::optional<QByteArray> der = publicKey ? runOpenssl({QStringLiteral("pkey"), QStringLiteral("-pubin"),
                                                                  QStringLiteral("-outform"), QStringLiteral("der")},
                                                                 *publicKey, &error)
                                                    : std::nullopt;
    const std::optional<QByteArray> digest =
        der ? runOpenssl({QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-binary")}, *der, &error)
            : std::nullopt;
    return digest ? digest->toBase64() : QByteArray();
}
