/*
 * Runs tinyproxy as a child process on a loopback port and reads its log to tell which requests
 * reached it. The constructor repeats start() with fresh ports until the proxy listens; start()
 * turns the options into a configuration file and launches the program with it. The log lies in
 * the fixture's temporary folder, so requestLines() still works after stop().
 */
#include "support/proxyfixture.h"

#include "support/listeningprocess.h"

#include <QFile>
#include <QTextStream>
#include <QUrl>

namespace {

const QString TinyproxyBinary = QStringLiteral("/usr/bin/tinyproxy");
const QString RequestMarker = QStringLiteral("]: Request (file descriptor ");

} // namespace

// Clears both spellings, as programs differ in which one they read. The environment belongs to the
// whole test process, so children that inherit it later are affected too.
void clearProxyVariables()
{
    for (const char *name :
         {"http_proxy", "https_proxy", "no_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY"})
        qunsetenv(name);
}

ProxyFixture::ProxyFixture() : ProxyFixture(Options{}) {}

ProxyFixture::ProxyFixture(const Options &options) : options(options)
{
    // tinyproxy takes no port 0; another process may take a probed port before it binds, which a few fresh
    // ports settle.
    for (int attempt = 0; attempt < 5 && !running; ++attempt) {
        proxyPort = freeLoopbackPort();
        running = proxyPort != 0 && start();
    }
}

ProxyFixture::~ProxyFixture()
{
    stop();
}

// Kills the proxy only if it has not ended within five seconds. On a proxy that is not running it
// just clears the flag, so the destructor may follow an explicit stop().
void ProxyFixture::stop()
{
    running = false;
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString ProxyFixture::address() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(proxyPort);
}

// QUrl puts the credentials before the host, as u:p@ for user u and password p, and escapes
// characters that would otherwise split the address wrongly.
QString ProxyFixture::addressWith(const QString &user, const QString &password) const
{
    QUrl url(address());
    url.setUserName(user);
    url.setPassword(password);
    return url.toString();
}

QStringList ProxyFixture::requestLines() const
{
    QFile log(dir.filePath(QStringLiteral("tinyproxy.log")));
    if (!log.open(QIODevice::ReadOnly))
        return QStringList();
    QStringList requests;
    // "CONNECT   Jan 01 05:49:35.473 [19824]: Request (file descriptor 4): GET http://127.0.0.1:1/ HTTP/1.1"
    for (const QString &line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'))) {
        // The search for "): " begins at the marker, so it finds the bracket that closes the
        // descriptor number; skipping those three characters leaves the request line. Lines
        // without the marker keep -1 and are dropped.
        const int at = line.indexOf(RequestMarker);
        const int start = at < 0 ? -1 : line.indexOf(QStringLiteral("): "), at);
        if (start >= 0)
            requests.append(line.mid(start + 3));
    }
    return requests;
}

bool ProxyFixture::start()
{
    if (!dir.isValid()) {
        error = QStringLiteral("no temporary folder");
        return false;
    }
    const QString conf = dir.filePath(QStringLiteral("tinyproxy.conf"));
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        error = QStringLiteral("cannot write ") + conf;
        return false;
    }
    QTextStream out(&file);
    out << "Port " << proxyPort << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 60\n"
        << "MaxClients 32\n"
        << "LogFile \"" << dir.filePath(QStringLiteral("tinyproxy.log")) << "\"\n"
        << "LogLevel Connect\n"
        << (options.refusesLoopback ? "Deny 127.0.0.1\n" : "Allow 127.0.0.1\n");
    // tinyproxy allows CONNECT to any port while no ConnectPort line is present, so an empty list
    // means no restriction.
    for (const quint16 connectPort : options.connectPorts)
        out << "ConnectPort " << connectPort << "\n";
    // Without a user no BasicAuth line is written, and the proxy asks for no credentials.
    if (!options.user.isEmpty())
        out << "BasicAuth " << options.user << " " << options.password << "\n";
    out.flush();
    file.close();

    process.setProgram(TinyproxyBinary);
    // The -d flag keeps tinyproxy in the foreground. If it went into the background, the started
    // process would end at once and be taken for a failed start.
    process.setArguments({QStringLiteral("-d"), QStringLiteral("-c"), conf});
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForStarted(5000)) {
        error = QStringLiteral("cannot start ") + TinyproxyBinary + QStringLiteral(": ") + process.errorString();
        return false;
    }
    if (waitUntilListening(process, proxyPort))
        return true;
    // Reached when the proxy ended early or never listened; its output and its log together give
    // the reason.
    QFile log(dir.filePath(QStringLiteral("tinyproxy.log")));
    log.open(QIODevice::ReadOnly);
    error = QString::fromLocal8Bit(process.readAll() + log.readAll());
    return false;
}
