// Benchmark: generateManifest over a 1 GiB file and over 20,000 files of 4 KiB, against md5sum on the
// same data: one md5sum for the file; for the tree, md5sum on every usable core (find | xargs -0 -P<cores>
// -n 500 md5sum), and on one (find | xargs -0 md5sum) for scale. Prints the throughputs and their ratios.
#include "base/parallelrun.h"
#include "manifest/manifest.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 BigFileSize = 1024 * MiB;
constexpr int TreeFiles = 20000;
constexpr int TreeFileSize = 4096;
constexpr int Rounds = 3;

QTextStream out(stdout);

// Writes size bytes of a pseudo-random sequence that depends only on seed. The 32-bit generator
// runs on from block to block and has a full period of 2^32 steps, so the 2^28 steps of the 1 GiB
// file never repeat a state.
bool writePattern(const QString &path, qint64 size, quint32 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(static_cast<int>(std::min<qint64>(size, 4 * MiB)), '\0');
    quint32 state = seed * 2654435761u + 1;
    for (qint64 written = 0; written < size;) {
        for (int i = 0; i < block.size(); i += 4) {
            state = state * 1664525u + 1013904223u;
            // The bound matters when the block length is no multiple of 4: for 10 bytes the last
            // step, at i = 8, copies only 2.
            memcpy(block.data() + i, &state, std::min(4, block.size() - i));
        }
        const qint64 count = std::min<qint64>(block.size(), size - written);
        if (file.write(block.constData(), count) != count)
            return false;
        written += count;
    }
    return true;
}

// Best of a few rounds, in seconds; the first round warms the page cache for both sides alike.
double bestOf(const std::function<bool()> &run)
{
    double best = 1e9;
    for (int round = 0; round < Rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        // One failed round makes the whole result -1 and drops the times measured before it.
        if (!run())
            return -1;
        best = std::min(best, timer.nsecsElapsed() / 1e9);
    }
    return best;
}

// Runs command through /bin/sh so that it may hold pipes, and waits without a time limit. For a
// pipeline the exit code is that of its last command, here xargs.
bool shell(const QString &command)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString quoted(const QString &path)
{
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}

// A ratio above 1 means that generateManifest was faster. bytes / MiB is a whole-number division,
// so the tree's 81,920,000 bytes count as 78 MiB; both rates start from that same number, which
// leaves the ratio unaffected.
void report(const char *what, qint64 bytes, double ours, double theirs, const QString &tool, const char *target)
{
    const double oursRate = bytes / MiB / ours;
    const double theirsRate = bytes / MiB / theirs;
    out << what << ": generateManifest " << QString::number(oursRate, 'f', 1) << " MiB/s, " << tool << ' '
        << QString::number(theirsRate, 'f', 1) << " MiB/s, ratio " << QString::number(oursRate / theirsRate, 'f', 2)
        << ' ' << target << '\n';
    out.flush();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    if (!work.isValid()) {
        fprintf(stderr, "bench-manifest: no temporary folder\n");
        return 1;
    }

    // The trailing slash is needed because file names are appended directly.
    const QString big = work.path() + QStringLiteral("/big/");
    QDir().mkpath(big);
    out << "writing 1 GiB test file in " << work.path() << '\n';
    out.flush();
    if (!writePattern(big + QStringLiteral("data.bin"), BigFileSize, 1)) {
        fprintf(stderr, "bench-manifest: cannot write the test file\n");
        return 1;
    }
    const double bigOurs = bestOf([&]() {
        // Without this, the md5.txt of an earlier round would make a round that wrote nothing look
        // successful.
        QFile::remove(big + QStringLiteral("md5.txt"));
        generateManifest(big);
        return QFile::exists(big + QStringLiteral("md5.txt"));
    });
    const double bigTheirs = bestOf([&]() { return shell(QStringLiteral("md5sum ") + quoted(big + "data.bin")); });
    report("1 GiB file", BigFileSize, bigOurs, bigTheirs, QStringLiteral("md5sum"), "(target >= 0.90)");
    // Gives the 1 GiB back before the tree is written.
    QDir(big).removeRecursively();

    const QString tree = work.path() + QStringLiteral("/tree/");
    out << "writing " << TreeFiles << " files of " << TreeFileSize << " bytes\n";
    out.flush();
    for (int i = 0; i < TreeFiles; ++i) {
        // Spreads the tree over 100 folders of 200 files: file 199 goes into d0, file 200 into d1.
        // The folder is created when its first file comes up.
        const QString folder = tree + QStringLiteral("d%1/").arg(i / 200);
        if (i % 200 == 0)
            QDir().mkpath(folder);
        if (!writePattern(folder + QStringLiteral("f%1.bin").arg(i), TreeFileSize, static_cast<quint32>(i))) {
            fprintf(stderr, "bench-manifest: cannot write the tree\n");
            return 1;
        }
    }
    const double treeOurs = bestOf([&]() {
        QFile::remove(tree + QStringLiteral("md5.txt"));
        generateManifest(tree);
        return QFile::exists(tree + QStringLiteral("md5.txt"));
    });
    // Leaves only the 20,000 data files for find, so md5sum does not hash the manifest as well.
    QFile::remove(tree + QStringLiteral("md5.txt"));
    const QString cores = QString::number(usableCoreCount());
    // With at most 500 names to a run, the tree makes at least 40 md5sum runs for xargs to share
    // out among the cores.
    const QString parallelXargs = QStringLiteral("xargs -0 -P") + cores + QStringLiteral(" -n 500 md5sum");
    const double treeParallel = bestOf([&]() {
        return shell(QStringLiteral("find ") + quoted(tree) + QStringLiteral(" -type f -print0 | ") + parallelXargs);
    });
    // Without -P, xargs runs one md5sum at a time.
    const double treeSingle = bestOf([&]() {
        return shell(QStringLiteral("find ") + quoted(tree) + QStringLiteral(" -type f -print0 | xargs -0 md5sum"));
    });
    const qint64 treeBytes = qint64(TreeFiles) * TreeFileSize;
    out << "usable cores: " << cores << '\n';
    report("20000 files of 4 KiB", treeBytes, treeOurs, treeParallel, QStringLiteral("find|") + parallelXargs,
           "(target >= 0.50)");
    report("20000 files of 4 KiB", treeBytes, treeOurs, treeSingle, QStringLiteral("find|xargs -0 md5sum"),
           "(one core, for scale)");
    return 0;
}
