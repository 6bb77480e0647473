/*
 * Runs nginx as a child process over a folder and reads its logs back to tell what was requested.
 * Both constructors go through startOnFreePorts(), which repeats start() with fresh ports until it
 * succeeds; start() writes the configuration, launches the process and waits for the port. stop()
 * keeps the ports and the temporary folder, so startAgain() serves at the same address. A failed
 * construction shows in isRunning() and errorText().
 */
#include "support/nginxfixture.h"

#include "support/listeningprocess.h"

#include <QFile>
#include <QSet>
#include <QTextStream>

namespace {

const QString NginxBinary = QStringLiteral("/usr/sbin/nginx");

} // namespace

NginxFixture::NginxFixture(const QString &rootFolder, const QString &limitRate) : root(rootFolder), rate(limitRate)
{
    startOnFreePorts();
}

NginxFixture::NginxFixture(const QString &rootFolder, const TlsListener &tls) : root(rootFolder), tlsListener(tls)
{
    startOnFreePorts();
}

void NginxFixture::startOnFreePorts()
{
    // Another process may take a probed port before nginx binds it; a few fresh ports settle that.
    for (int attempt = 0; attempt < 5 && !running; ++attempt) {
        serverPort = freeLoopbackPort();
        // Port 0 stands for no TLS listener. The probes run one after the other, so both can yield
        // the same number; the next line then skips start() and another attempt follows.
        tlsPort = tlsListener.certificateFile.isEmpty() ? 0 : freeLoopbackPort();
        running = serverPort != 0 && tlsPort != serverPort && start();
    }
}

NginxFixture::~NginxFixture()
{
    stop();
}

// Asks nginx to end and kills it after five seconds. On a stopped fixture it only clears the flag,
// so the destructor may follow an explicit stop().
void NginxFixture::stop()
{
    running = false;
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
}

// Makes a single attempt, as moving to another port would break addresses already handed out.
// Leaving out limitRate lifts an earlier limit.
bool NginxFixture::startAgain(const QString &limitRate)
{
    stop();
    rate = limitRate;
    running = start();
    return running;
}

QStringList NginxFixture::servedLines() const
{
    QFile log(dir.path() + QStringLiteral("/access.log"));
    if (!log.open(QIODevice::ReadOnly))
        return QStringList();
    // The log ends in a newline, so a plain split would add an empty last entry.
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int NginxFixture::connectionsServed() const
{
    QFile log(dir.path() + QStringLiteral("/connections.log"));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    const QStringList serials = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // nginx logs the connection's serial number once per request, so requests on a kept-alive
    // connection repeat it: 1, 1, 2 are three requests over two connections.
    return QSet<QString>(serials.begin(), serials.end()).size();
}

QString NginxFixture::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(serverPort);
}

QString NginxFixture::tlsBaseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1/").arg(tlsPort);
}

bool NginxFixture::start()
{
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary folder");
        return false;
    }
    if (serverPort == 0) {
        error = QStringLiteral("no free port");
        return false;
    }
    const QString base = dir.path();
    const QString conf = base + QStringLiteral("/nginx.conf");
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = QStringLiteral("cannot write ") + conf;
        return false;
    }
    // Stays empty without a certificate; otherwise these lines join the plain listener's server
    // block, so both ports serve the same root.
    QString tls;
    if (!tlsListener.certificateFile.isEmpty())
        tls = QStringLiteral("        listen 127.0.0.1:%1 ssl;\n"
                             "        ssl_certificate %2;\n"
                             "        ssl_certificate_key %3;\n")
                  .arg(QString::number(tlsPort), tlsListener.certificateFile, tlsListener.keyFile) +
              tlsListener.serverConfig + QLatin1Char('\n');
    // Both access_log lines apply at once, so each request leaves a line in either log. The
    // temporary paths lie in the fixture's folder, so nginx does not need write access to its
    // system-wide ones.
    QTextStream out(&file);
    out << "error_log " << base << "/error.log;\n"
        << "pid " << base << "/nginx.pid;\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "    log_format ranges '$request \"$http_range\" $status';\n"
        << "    access_log " << base << "/access.log ranges;\n"
        << "    log_format connections '$connection';\n"
        << "    access_log " << base << "/connections.log connections;\n"
        << "    default_type application/octet-stream;\n"
        << "    sendfile on;\n"
        << "    client_body_temp_path " << base << "/body;\n"
        << "    proxy_temp_path " << base << "/proxy;\n"
        << "    fastcgi_temp_path " << base << "/fastcgi;\n"
        << "    uwsgi_temp_path " << base << "/uwsgi;\n"
        << "    scgi_temp_path " << base << "/scgi;\n"
        << "    server {\n"
        << "        listen 127.0.0.1:" << serverPort << ";\n"
        << tls << "        root " << root << ";\n"
        << (rate.isEmpty() ? QString() : "        limit_rate " + rate + ";\n") << "        location / { }\n"
        << "    }\n"
        << "}\n";
    // The text must have left the stream's buffer before nginx starts and reads the file.
    out.flush();
    file.close();

    process.setProgram(NginxBinary);
    // Keeps nginx a single foreground process, so that QProcess holds the one that serves:
    // terminate() reaches it, and its exit is seen while waiting.
    process.setArguments({QStringLiteral("-p"), base, QStringLiteral("-c"), conf, QStringLiteral("-g"),
                          QStringLiteral("daemon off; master_process off;")});
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForStarted(5000)) {
        error = QStringLiteral("cannot start ") + NginxBinary + QStringLiteral(": ") + process.errorString();
        return false;
    }

    // Ready once the port accepts a connection; a failed bind ends the process instead.
    if (waitUntilListening(process, serverPort))
        return true;
    // A start can fail before or after nginx opens its log, so the printed output and the log are
    // joined.
    QFile log(base + QStringLiteral("/error.log"));
    log.open(QIODevice::ReadOnly);
    error = QString::fromLocal8Bit(process.readAll() + log.readAll());
    return false;
}

QStringList NginxFixture::requestLines() const
{
    QStringList requests;
    // A served line ends in ' "<Range>" <status>'; the request line holds no quote.
    for (const QString &line : servedLines())
        requests << line.left(line.lastIndexOf(QStringLiteral(" \"")));
    return requests;
}
