// Benchmark: a 256 MiB file through update-server and QUpdateTcpClient on loopback, against a plain socket
// copy of the same bytes (file -> socket -> file), one run each. Prints both throughputs and their ratio.
#include "base/logging.h"
#include "tcp/tcpclient.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr qint64 FileSize = 256LL * 1024 * 1024;
constexpr int ChunkSize = 64 * 1024;

QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// The fixed generator seed gives the same bytes on each run. FileSize is 4096 chunks of 64 KiB,
// each 16384 words, so the last write ends exactly on FileSize.
bool makeBigFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    std::vector<quint32> words(ChunkSize / 4);
    QRandomGenerator generator(42);
    for (qint64 written = 0; written < FileSize; written += ChunkSize) {
        generator.fillRange(words.data(), static_cast<qsizetype>(words.size()));
        if (file.write(reinterpret_cast<const char *>(words.data()), ChunkSize) != ChunkSize)
            return false;
    }
    return true;
}

QByteArray md5Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

// The client half, run from a copy of this program in its own application folder.
int runClient(quint16 port)
{
    initLogging();
    QUpdateTcpClient client;
    if (!client.connectToServer(QStringLiteral("127.0.0.1"), port, 5000)) {
        std::fprintf(stderr, "connect failed: %s\n", qPrintable(client.lastErrorText()));
        return 1;
    }
    QElapsedTimer clock;
    // Started after the connection stands, so the figure covers the download and not the connect.
    clock.start();
    const bool ok = client.downloadFile({QString(), QStringLiteral("big.bin")}, -1);
    const qint64 elapsed = clock.nsecsElapsed();
    if (!ok) {
        std::fprintf(stderr, "download failed: %s\n", qPrintable(client.lastErrorText()));
        return 1;
    }
    // Goes to stderr because the parent discards this process's stdout; it picks the number out by
    // the word RESULT, whatever else is printed there.
    std::fprintf(stderr, "RESULT %lld\n", static_cast<long long>(elapsed));
    return 0;
}

// Nanoseconds for source -> loopback socket -> target with plain blocking sockets, or -1.
qint64 plainCopy(const QString &source, const QString &target)
{
    // The address has port 0, so bind lets the kernel choose a free port; getsockname then writes
    // the chosen one back into address, which connect uses below. That is why getsockname has to
    // follow bind.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;

    // Sending needs a thread of its own: both ends block, and a single thread would hang as soon
    // as the socket buffers were full. The listener is already listening, so a connect that comes
    // before accept waits in its queue.
    std::thread sender([listener, source] {
        const int peer = ::accept(listener, nullptr, nullptr);
        QFile file(source);
        if (peer >= 0 && file.open(QIODevice::ReadOnly)) {
            std::vector<char> chunk(ChunkSize);
            qint64 got = 0;
            while ((got = file.read(chunk.data(), ChunkSize)) > 0) {
                // send may take less than it was given. If 40000 of 65536 bytes go out, the next
                // call starts at 40000 and offers the other 25536.
                for (qint64 sent = 0; sent < got;) {
                    const ssize_t n = ::send(peer, chunk.data() + sent, static_cast<size_t>(got - sent), 0);
                    if (n <= 0)
                        break;
                    sent += n;
                }
            }
        }
        // Closing the peer is the end-of-file mark: recv then returns 0 and the receiving loop
        // ends.
        if (peer >= 0)
            ::close(peer);
    });

    const int receiver = ::socket(AF_INET, SOCK_STREAM, 0);
    QFile file(target);
    qint64 elapsed = -1;
    if (receiver >= 0 && ::connect(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        QElapsedTimer clock;
        clock.start();
        std::vector<char> chunk(ChunkSize);
        ssize_t n = 0;
        // recv returns whatever has arrived, which can be less than a full chunk, so exactly n
        // bytes are written.
        while ((n = ::recv(receiver, chunk.data(), chunk.size(), 0)) > 0)
            file.write(chunk.data(), n);
        file.close();
        elapsed = clock.nsecsElapsed();
    }
    if (receiver >= 0)
        ::close(receiver);
    // The thread uses the listener, so it is joined before the listener is closed; a std::thread
    // destroyed unjoined would end the program.
    sender.join();
    ::close(listener);
    return elapsed;
}

// 500,000,000 ns is 0.5 s, and 256 MiB in that time is 512 MiB/s. nanoseconds must not be 0.
double mibPerSecond(qint64 nanoseconds)
{
    return (static_cast<double>(FileSize) / (1024.0 * 1024.0)) / (static_cast<double>(nanoseconds) / 1e9);
}

int fail(const QString &text)
{
    out() << "tcp-download: " << text << Qt::endl;
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // The copy started below comes back into this main and branches off here: program name,
    // --client and port make three arguments.
    if (arguments.size() == 3 && arguments.at(1) == QLatin1String("--client"))
        return runClient(static_cast<quint16>(arguments.at(2).toUInt()));

    QTemporaryDir work;
    if (!work.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QString root = work.path() + QLatin1Char('/');
    // The path is project type, then version: 1 is the Project/Type set in system.cfg below and
    // 2.0 the text of latest.txt, so the three have to change together.
    const QString big = root + QStringLiteral("release/1/2.0/big.bin");
    out() << "preparing a " << FileSize / (1024 * 1024) << " MiB file..." << Qt::endl;
    if (!makeBigFile(big))
        return fail(QStringLiteral("cannot write ") + big);
    QFile latest(root + QStringLiteral("release/1/latest.txt"));
    if (!latest.open(QIODevice::WriteOnly) || latest.write("2.0\n") != 4)
        return fail(QStringLiteral("cannot write latest.txt"));
    // QFile buffers its writes; closing hands the text to the system before the server starts.
    latest.close();

    // The client runs from an application folder of its own, as the tool does.
    const QString appFolder = root + QStringLiteral("app/");
    const QString clientExe = appFolder + QStringLiteral("tcp-download");
    QDir().mkpath(appFolder);
    if (!QFile::copy(QCoreApplication::applicationFilePath(), clientExe))
        return fail(QStringLiteral("cannot copy the client program"));
    {
        // The inner block ends the life of the QSettings object, whose destructor writes
        // system.cfg out before the client is started.
        QSettings cfg(appFolder + QStringLiteral("system.cfg"), QSettings::IniFormat);
        cfg.setValue(QStringLiteral("Paths/Temp"), QStringLiteral("dl"));
        cfg.setValue(QStringLiteral("Paths/Log"), QStringLiteral("log/"));
        cfg.setValue(QStringLiteral("Project/Type"), QStringLiteral("1"));
    }

    QProcess server;
    server.setProcessChannelMode(QProcess::SeparateChannels);
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(QCoreApplication::applicationDirPath() + QStringLiteral("/update-server"),
                 {QStringLiteral("--port"), QStringLiteral("0"), root + QStringLiteral("release")});
    QString serverOut;
    static const QRegularExpression listening(QStringLiteral("listening on [^\\s]+:(\\d+)"));
    QRegularExpressionMatch match;
    // Output can arrive in pieces, so it is gathered until the pattern fits: "listening on
    // host:40123" yields 40123. The wait gives up after 10 s without new output or when the server
    // ends.
    while (server.waitForReadyRead(10000)) {
        serverOut += QString::fromUtf8(server.readAllStandardOutput());
        match = listening.match(serverOut);
        if (match.hasMatch())
            break;
    }
    if (!match.hasMatch())
        return fail(QStringLiteral("update-server did not start"));

    QProcess clientRun;
    clientRun.setStandardOutputFile(QProcess::nullDevice());
    clientRun.start(clientExe, {QStringLiteral("--client"), match.captured(1)});
    clientRun.waitForFinished(-1);
    const QString clientErr = QString::fromUtf8(clientRun.readAllStandardError());
    // The server is stopped once the client has finished and before the results are judged, so the
    // early returns below leave none running.
    server.kill();
    server.waitForFinished();
    static const QRegularExpression result(QStringLiteral("RESULT (\\d+)"));
    const QRegularExpressionMatch clientMatch = result.match(clientErr);
    if (clientRun.exitCode() != 0 || !clientMatch.hasMatch())
        return fail(QStringLiteral("client run failed: ") + clientErr);
    const qint64 toolNs = clientMatch.captured(1).toLongLong();
    const QByteArray expected = md5Of(big);
    // dl is the Paths/Temp value written above. Hashing happens outside both timings.
    if (md5Of(appFolder + QStringLiteral("dl/big.bin")) != expected)
        return fail(QStringLiteral("the downloaded file differs from the original"));

    const QString plainTarget = root + QStringLiteral("plain.bin");
    const qint64 plainNs = plainCopy(big, plainTarget);
    // Rejects the -1 of a failed copy and also 0, which mibPerSecond cannot divide by.
    if (plainNs <= 0 || md5Of(plainTarget) != expected)
        return fail(QStringLiteral("plain socket copy failed"));

    const double tool = mibPerSecond(toolNs);
    const double plain = mibPerSecond(plainNs);
    out() << QStringLiteral("update-server + QUpdateTcpClient: %1 MiB/s (%2 s)")
                 .arg(tool, 0, 'f', 1)
                 .arg(toolNs / 1e9, 0, 'f', 2)
          << Qt::endl;
    out() << QStringLiteral("plain socket copy:                %1 MiB/s (%2 s)")
                 .arg(plain, 0, 'f', 1)
                 .arg(plainNs / 1e9, 0, 'f', 2)
          << Qt::endl;
    out() << QStringLiteral("ratio tool/plain: %1 (target at least 0.50)").arg(tool / plain, 0, 'f', 2) << Qt::endl;
    return 0;
}
