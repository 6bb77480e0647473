#include "support/toolrun.h"

#include "support/testappfolder.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>

ToolRun runTool(const QString &program, const QStringList &arguments, int timeoutMs)
{
    ToolRun run;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(QFileInfo(program).absolutePath());
    process.start();
    if (!process.waitForStarted(10000))
        return run;
    run.finished = process.waitForFinished(timeoutMs);
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QByteArray lastJsonLine(const QByteArray &out)
{
    const QList<QByteArray> lines = out.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QByteArray line = it->trimmed();
        if (line.startsWith('{'))
            return line;
    }
    return QByteArray();
}

bool copyTool(const QString &name, const QString &folder)
{
    const QString target = folder + QLatin1Char('/') + name;
    QFile::remove(target);
    return QFile::copy(binDir() + QLatin1Char('/') + name, target);
}

QString hostStartedFile(const QString &folder)
{
    return folder + QStringLiteral("/host-started.txt");
}

bool writeHostProgram(const QString &folder, const QString &name)
{
    const QString path = folder + QLatin1Char('/') + name;
    if (!writeFile(path, "#!/bin/sh\necho started >> \"$(dirname \"$0\")/host-started.txt\"\n"))
        return false;
    return QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeGroup);
}

quint16 closedLoopbackPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}
