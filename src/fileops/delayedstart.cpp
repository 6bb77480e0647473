#include "fileops/delayedstart.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTextCodec>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

// A path or argument as the script writes it: Windows separators, and "%%" so that cmd.exe does not
// expand a "%NAME%" inside a file name into something else.
QString scriptText(const QString &text, bool windowsSeparators)
{
    QString written = text;
    if (windowsSeparators)
        written.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return written.replace(QStringLiteral("%"), QStringLiteral("%%"));
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Detached children must not hold on to our standard streams (the console report is read from them).
bool startDetachedQuietly(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
#ifdef Q_OS_WIN
    // Windows passes every inheritable handle on, our standard output too: pass none. A console program
    // (cmd.exe) gets a hidden console of its own, not the null device: "timeout" does not wait when its
    // input is not a console.
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *args) {
        args->inheritHandles = false;
        args->flags |= CREATE_NO_WINDOW;
        args->startupInfo->dwFlags &= ~STARTF_USESTDHANDLES;
    });
#else
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
#endif
    return process.startDetached();
}

// How many later milliseconds a script name is tried in before the start goes ahead without a script.
constexpr qint64 MaxNameTries = 1000;

} // namespace

QString delayedStartScriptPath(qint64 msecsSinceEpoch)
{
    return QDir::tempPath() + QLatin1Char('/') + QStringLiteral("delay_start_%1.bat").arg(msecsSinceEpoch);
}

QStringList delayedStartScriptLines(const QString &program, const QStringList &arguments, const QString &scriptPath)
{
    QString start = quoted(scriptText(program, true));
    for (const QString &argument : arguments)
        start += QLatin1Char(' ') + quoted(scriptText(argument, false));
    return {
        QStringLiteral("@echo off"),
        QStringLiteral("echo Starting in 1 second..."),
        QStringLiteral("timeout /t 1 /nobreak >nul"),
        start,
        QStringLiteral("del ") + quoted(scriptText(scriptPath, true)),
    };
}

QByteArray delayedStartScriptText(const QString &program, const QStringList &arguments, const QString &scriptPath)
{
    QTextCodec *gbk = QTextCodec::codecForName("GBK");
    QByteArray text;
    const QStringList lines = delayedStartScriptLines(program, arguments, scriptPath);
    for (const QString &line : lines)
        text += gbk->fromUnicode(line) + "\r\n";
    return text;
}

void startDelayed(const QString &program, const QStringList &arguments)
{
    const QString absoluteProgram = QFileInfo(program).absoluteFilePath();

#ifdef Q_OS_WIN
    // A name of its own: another update.exe (another installation) may write its script in the same
    // millisecond, and a shared name would start that one's program twice and ours never. The next free
    // millisecond is taken then.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QString scriptPath = delayedStartScriptPath(now);
    QFile script(scriptPath);
    // Binary mode: the text already carries its CR LF line ends.
    for (qint64 later = 1; !script.open(QIODevice::WriteOnly | QIODevice::NewOnly) && later <= MaxNameTries; ++later) {
        scriptPath = delayedStartScriptPath(now + later);
        script.setFileName(scriptPath);
    }
    if (!script.isOpen()) {
        qWarning() << "无法创建批处理文件:" << scriptPath;
        startDetachedQuietly(absoluteProgram, arguments);
        return;
    }
    script.write(delayedStartScriptText(absoluteProgram, arguments, scriptPath));
    script.close();

    if (!startDetachedQuietly(QStringLiteral("cmd.exe"),
                              {QStringLiteral("/c"), QDir::toNativeSeparators(scriptPath)})) {
        qWarning() << "无法启动批处理脚本:" << scriptPath;
        QFile::remove(scriptPath);
        startDetachedQuietly(absoluteProgram, arguments);
    }
#else
    // The same hand-over without a script: the shell waits, then becomes the program. The program and
    // its arguments reach it as separate arguments ("$0" "$@"), never as command text.
    QStringList shellArguments{QStringLiteral("-c"), QStringLiteral("sleep 1; exec \"$0\" \"$@\""), absoluteProgram};
    shellArguments += arguments;
    if (!startDetachedQuietly(QStringLiteral("/bin/sh"), shellArguments))
        startDetachedQuietly(absoluteProgram, arguments);
#endif
}
