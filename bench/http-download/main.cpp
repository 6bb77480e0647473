// Benchmark: the HTTP engine downloading a 1 GiB file from nginx on loopback against `curl -o` of the
// same URL; prints both throughputs, their ratio and the engine's peak memory growth (VmHWM).
// The engine keeps its files beside its executable, so the measured run is a copy of this program in a
// temporary application folder ("--engine").
#include "http/widget.h"
#include "manifest/manifest.h"
#include "support/nginxfixture.h"
#include "support/testappfolder.h"
#include "ui/resources.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 FileSize = 1024 * MiB;
constexpr int Rounds = 2;

QTextStream out(stdout);

// Finds one field in the kernel's status text for this process. A line such as "VmHWM:   51200 kB"
// loses its prefix and outer blanks and is cut at the space, which leaves 51200. The colon in the
// prefix keeps a name from matching a longer one that starts alike. Returns -1 when the text
// cannot be opened or has no such field.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Runs inside the temporary application folder: check, download, report seconds and peak growth.
int runEngine()
{
    Widget widget;
    if (widget.checkVersionFile() != UpdateNeeded || widget.checkManifest() != UpdateNeeded) {
        fprintf(stderr, "engine: check failed: %s\n", widget.lastErrorText().toUtf8().constData());
        return 1;
    }
    // Read after the checks, so their memory is not counted. VmHWM is a peak that does not fall,
    // so a download that stays below an earlier peak shows a growth of 0.
    const qint64 before = statusKiB("VmHWM");
    bool success = false;
    QEventLoop loop;
    QObject::connect(&widget, &Widget::sigUpdateResult, &loop, [&](bool bSuccess) {
        success = bSuccess;
        loop.quit();
    });
    QElapsedTimer timer;
    timer.start();
    widget.startDownload();
    loop.exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    const qint64 after = statusKiB("VmHWM");
    if (!success) {
        fprintf(stderr, "engine: download failed: %s\n", widget.lastErrorText().toUtf8().constData());
        return 1;
    }
    // The parent process parses this line: seconds, a space, growth in KiB, as in "0.8 20480".
    QTextStream(stdout) << seconds << ' ' << (after - before) << '\n';
    return 0;
}

// Writes whole 4 MiB blocks, so size must be a multiple of that: 1 GiB takes 256 of them. The
// generator's state runs on from block to block, and its fixed start gives the same bytes on each
// run.
bool writePattern(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(static_cast<int>(4 * MiB), '\0');
    quint32 state = 12345;
    for (qint64 written = 0; written < size; written += block.size()) {
        for (int i = 0; i + 4 <= block.size(); i += 4) {
            state = state * 1664525u + 1013904223u;
            memcpy(block.data() + i, &state, 4);
        }
        if (file.write(block) != block.size())
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Has to be set before QApplication is built, which picks its platform plugin then. A value
    // given from outside is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    initResources();
    if (app.arguments().contains(QStringLiteral("--engine")))
        return runEngine();

    QTemporaryDir work;
    if (!work.isValid())
        return 1;
    const QString www = work.path() + QStringLiteral("/www");
    QDir().mkpath(www + QStringLiteral("/v"));
    out << "writing 1 GiB test file in " << work.path() << '\n';
    out.flush();
    // big.bin comes first because the manifest is made from it; the || chain stops at the first
    // failure.
    if (!writePattern(www + QStringLiteral("/v/big.bin"), FileSize) ||
        !writeManifest(www + QStringLiteral("/v/md5.txt"),
                       hashFiles(www + QStringLiteral("/v"), {QStringLiteral("/big.bin")})) ||
        !writeIni(www + QStringLiteral("/update.ini"),
                  {{QStringLiteral("Version/Version"), "2"}, {QStringLiteral("Version/Folder"), "v"}})) {
        fprintf(stderr, "bench-http-download: cannot write the served tree\n");
        return 1;
    }
    // Declared after work, so it is destroyed before the folder it serves is removed.
    NginxFixture nginx(www);
    if (!nginx.isRunning()) {
        fprintf(stderr, "bench-http-download: nginx: %s\n", nginx.errorText().toUtf8().constData());
        return 1;
    }
    const QString url = nginx.baseUrl() + QStringLiteral("v//big.bin");

    const QString appFolder = work.path() + QStringLiteral("/app/");
    const QString engine = appFolder + QStringLiteral("bench-http-download");
    QDir().mkpath(appFolder);
    // QFile::copy carries the permissions over, so the copy can be started.
    if (!QFile::copy(QCoreApplication::applicationFilePath(), engine))
        return 1;
    writeIni(appFolder + QStringLiteral("system.cfg"),
             {{QStringLiteral("Update/URL"), nginx.baseUrl()}, {QStringLiteral("Paths/Temp"), "temp"}});

    double curlBest = 1e9;
    double engineBest = 1e9;
    qint64 growthWorst = 0;
    const QString curlTarget = work.path() + QStringLiteral("/curl.bin");
    for (int round = 0; round < Rounds; ++round) {
        // curl is timed from process start to exit, while the engine reports the time of its
        // download alone.
        QProcess curl;
        QElapsedTimer timer;
        timer.start();
        curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), curlTarget, url});
        if (!curl.waitForFinished(-1) || curl.exitCode() != 0) {
            fprintf(stderr, "bench-http-download: curl failed\n");
            return 1;
        }
        curlBest = std::min(curlBest, timer.nsecsElapsed() / 1e9);
        QFile::remove(curlTarget);

        // A leftover from the round before could spare the engine work, so each round starts
        // without either folder.
        QDir(appFolder + QStringLiteral("temp")).removeRecursively();
        QDir(appFolder + QStringLiteral("update")).removeRecursively();
        QProcess run;
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        run.start(engine, {QStringLiteral("--engine")});
        if (!run.waitForFinished(-1) || run.exitCode() != 0) {
            fprintf(stderr, "bench-http-download: the engine run failed\n");
            return 1;
        }
        // Takes the last line, so earlier output of the engine on stdout does not disturb the
        // figures: "0.8 20480" splits into 0.8 s and 20480 KiB.
        const QList<QByteArray> figures = run.readAllStandardOutput().trimmed().split('\n').last().split(' ');
        engineBest = std::min(engineBest, figures.value(0).toDouble());
        growthWorst = std::max(growthWorst, figures.value(1).toLongLong());
    }
    QDir(appFolder + QStringLiteral("temp")).removeRecursively();

    // 1024 MiB in 0.8 s gives 1280 MiB/s. growthWorst is in KiB, so dividing it by 1024 below
    // gives MiB.
    const double engineRate = FileSize / MiB / engineBest;
    const double curlRate = FileSize / MiB / curlBest;
    out << "1 GiB over loopback: engine " << QString::number(engineRate, 'f', 1) << " MiB/s, curl -o "
        << QString::number(curlRate, 'f', 1) << " MiB/s, ratio " << QString::number(engineRate / curlRate, 'f', 2)
        << " (target >= 0.80)\n"
        << "engine peak memory growth (VmHWM): " << QString::number(growthWorst / 1024.0, 'f', 1)
        << " MiB (target <= 64)\n";
    // Missing a target does not change the exit code; the targets are only printed.
    return 0;
}
