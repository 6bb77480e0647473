/*
 * Starts programs as child processes and reads back what they leave behind. runTool collects the
 * exit code and both output streams into a ToolRun, whose out bytes are what lastJsonLine and
 * progressTimes search. The copy helpers put programs into a test's folder, replacing an earlier
 * copy of the same name. closedLoopbackPort stands apart and keeps a port taken that nothing
 * listens on.
 */
#include "support/toolrun.h"

#include "support/clientprograms.h"
#include "support/testappfolder.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

ToolRun runTool(const QString &program, const QStringList &arguments, int timeoutMs)
{
    ToolRun run;
    QProcess process;
    setCommand(process, program, arguments);
    process.setWorkingDirectory(QFileInfo(program).absolutePath());
    process.start();
    // A program that does not start gives the defaults: finished false, exitCode -1 and no output.
    if (!process.waitForStarted(10000))
        return run;
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished) {
        // The second wait lets the killed process end, so that the output it wrote before can
        // still be read below. finished stays false.
        process.kill();
        process.waitForFinished(5000);
    }
    // exitCode() means something only after a normal exit, so a crash or a kill counts as -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QList<QDateTime> progressTimes(const QByteArray &out, const QString &file)
{
    QList<QDateTime> times;
    // The name is escaped so that its dots match only dots, and the space after it keeps "a.dll"
    // from matching a record of "a.dll.bak".
    const QRegularExpression record(QStringLiteral(R"(^\[([0-9-]+ [0-9:.]+)\] \[info\] \[\d+\] 下载进度: )") +
                                    QRegularExpression::escape(file) + QLatin1Char(' '));
    for (const QByteArray &line : out.split('\n')) {
        const QRegularExpressionMatch match = record.match(QString::fromUtf8(line));
        if (match.hasMatch())
            times.append(QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
    }
    return times;
}

QByteArray lastJsonLine(const QByteArray &out)
{
    const QList<QByteArray> lines = out.split('\n');
    // The search runs from the end, so the first hit is the last JSON line. Trimming also removes
    // the '\r' of Windows line ends.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QByteArray line = it->trimmed();
        if (line.startsWith('{'))
            return reportLineAsUtf8(line);
    }
    return QByteArray();
}

bool copyTool(const QString &name, const QString &folder)
{
    const QString target = folder + QLatin1Char('/') + name;
    // QFile::copy does not overwrite, so an old copy has to go first.
    QFile::remove(target);
    return QFile::copy(binDir() + QLatin1Char('/') + name, target);
}

QString hostStartedFile(const QString &folder)
{
    return folder + QStringLiteral("/host-started.txt");
}

bool copyClientProgram(const QString &name, const QString &folder, const QString &asName)
{
    const QString target = folder + QLatin1Char('/') + (asName.isEmpty() ? name : asName);
    QFile::remove(target);
    return QFile::copy(clientBinDir() + QLatin1Char('/') + name, target);
}

bool writeHostProgram(const QString &folder, const QString &name)
{
    return copyClientProgram(hostStandinProgram(), folder, name);
}

quint16 closedLoopbackPort()
{
    // A socket that is bound but never listens: connections to its port are refused, and no server of a
    // parallel test can take the port, as the socket stays open until the test process ends.
#ifdef Q_OS_WIN
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        return 0;
    using socklen_t = int;
    const SOCKET holder = ::socket(AF_INET, SOCK_STREAM, 0);
    if (holder == INVALID_SOCKET)
        return 0;
#else
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    if (holder < 0)
        return 0;
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the initialisation, so bind picks a free one and getsockname reads
    // back which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
        ::getsockname(holder, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}
