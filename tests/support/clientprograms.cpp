/*
 * Lets the same end-to-end runs drive either this build's client or a Windows one.
 * UPDATE_CLIENT_BIN_DIR, read afresh on each call, picks the folder, the file names and the form
 * of paths and report lines, while UPDATE_WINE matters just at launch. There the program's own
 * first bytes decide, so native tools and Windows clients can be mixed in one run. killedBySeam
 * relies on the argument order that setCommand leaves in the process.
 */
#include "support/clientprograms.h"

#include "support/testappfolder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTextCodec>

namespace {

QString fromEnvironment(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

} // namespace

bool runsWindowsClient()
{
    return !fromEnvironment("UPDATE_CLIENT_BIN_DIR").isEmpty();
}

QString clientBinDir()
{
    return runsWindowsClient() ? fromEnvironment("UPDATE_CLIENT_BIN_DIR") : binDir();
}

QString helperProgram()
{
    return runsWindowsClient() ? QStringLiteral("update-helper.exe") : QStringLiteral("update-helper");
}

QString hostStandinProgram()
{
    return runsWindowsClient() ? QStringLiteral("host-standin.exe") : QStringLiteral("host-standin");
}

QString windowsPathOf(const QString &path)
{
    // Expects an absolute path: a relative one would come out as "Z:tmp", which Windows takes as
    // relative to the drive's current folder.
    return QStringLiteral("Z:") + QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

bool isWindowsProgram(const QString &program)
{
    QFile file(program);
    // A file that is missing, unreadable or shorter than two bytes counts as no Windows program
    // and so is started directly.
    return file.open(QIODevice::ReadOnly) && file.read(2) == "MZ";
}

void commandLineFor(const QString &program, const QStringList &arguments, QString &executable,
                    QStringList &executableArguments)
{
    const QString wine = fromEnvironment("UPDATE_WINE");
    if (!wine.isEmpty() && isWindowsProgram(program)) {
        executable = wine;
        executableArguments = QStringList{program} + arguments;
    } else {
        executable = program;
        executableArguments = arguments;
    }
}

void setCommand(QProcess &process, const QString &program, const QStringList &arguments)
{
    QString executable;
    QStringList executableArguments;
    commandLineFor(program, arguments, executable, executableArguments);
    process.setProgram(executable);
    process.setArguments(executableArguments);
}

QByteArray reportLineAsUtf8(const QByteArray &line)
{
    if (!runsWindowsClient())
        return line;
    QTextCodec *const gbk = QTextCodec::codecForName("GBK");
    return gbk ? gbk->toUnicode(line).toUtf8() : line;
}

bool killedBySeam(const QProcess &process)
{
    if (process.exitStatus() == QProcess::CrashExit)
        return true;
    // Under Wine the process's own program is Wine and its first argument is the Windows program,
    // as commandLineFor arranged. For a native run without arguments value(0) is empty, which
    // opens no file and gives false.
    return isWindowsProgram(process.arguments().value(0)) && process.exitCode() == 137;
}

QString pathAsClientSees(const QString &path, bool native)
{
    if (!runsWindowsClient())
        return path;
    const QString windows = windowsPathOf(path);
    return native ? windows : QString(windows).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

bool isRunning(const QString &executable, const QByteArray &argument)
{
    const QString shownAs = runsWindowsClient() ? windowsPathOf(executable) : executable;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        QFile commandLine(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        // The kernel ends each argument with a NUL byte, so "/tmp/a\0-x\0" splits into "/tmp/a",
        // "-x" and an empty last item; an empty argument would therefore match. Folders of /proc
        // without a readable cmdline, or processes that have just ended, give an empty list and no
        // match.
        const QList<QByteArray> arguments =
            commandLine.open(QIODevice::ReadOnly) ? commandLine.readAll().split('\0') : QList<QByteArray>();
        if (arguments.value(0) == shownAs.toUtf8() && arguments.contains(argument))
            return true;
    }
    return false;
}
