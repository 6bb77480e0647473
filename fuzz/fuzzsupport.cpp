/*
 * Gives the fuzz programs their table of targets, a one-time process set-up and helpers to write
 * files, sample inputs, split them and report failures. The scratch folder exists only after
 * fuzzInitOnce, so fuzzScratchFolder calls that first and works in any order of calls. The file
 * writers go through FUZZ_CHECK, so a failed write ends in fuzzFail and aborts the process like a
 * broken invariant.
 */
#include "fuzzsupport.h"

#include "base/logging.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The names are also the folder names that the corpus writer uses, so a renamed target needs its
// seeds moved too.
const FuzzTarget targets[] = {
    {"tcp_stream", fuzzTcpStream},
    {"version_reply", fuzzVersionReply},
    {"file_data", fuzzFileData},
    {"manifest", fuzzManifest},
    {"version_file", fuzzVersionFile},
    {"settings", fuzzSettings},
    {"server_request", fuzzServerRequest},
    {"release_manifest", fuzzReleaseManifest},
    {"http_response", fuzzHttpResponse},
    {"patch_list", fuzzPatchList},
    {"patch", fuzzPatch},
};

std::unique_ptr<QTemporaryDir> scratch;

} // namespace

const FuzzTarget *fuzzTargets(size_t &count)
{
    count = std::size(targets);
    return targets;
}

const FuzzTarget *findFuzzTarget(const char *name)
{
    for (const FuzzTarget &target : targets) {
        if (std::strcmp(target.name, name) == 0)
            return &target;
    }
    return nullptr;
}

void fuzzInitOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Static because QCoreApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    new QCoreApplication(argc, argv); // lives as long as the process
    // Records go nowhere: the targets log on every packet, and the fuzzer's output must stay readable.
    startLogger({"fuzz", QStringLiteral("/dev/null"), 1u << 30, 1, false, 0});
    spdlog::set_level(spdlog::level::off);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    scratch = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/update-fuzz-XXXXXX"));
    if (!scratch->isValid()) {
        std::fprintf(stderr, "cannot create a scratch folder\n");
        std::abort();
    }
    // std::abort runs no atexit handlers, so after a finding the scratch folder stays on disk.
    std::atexit([] { scratch.reset(); });
}

QString fuzzScratchFolder()
{
    fuzzInitOnce();
    return scratch->path();
}

void fuzzWriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size(), path);
}

void fuzzWriteIniFile(const QString &path, const QByteArray &bytes)
{
    static qint64 second = 1000000000;
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() &&
                   file.setFileTime(QDateTime::fromSecsSinceEpoch(++second), QFileDevice::FileModificationTime),
               path);
}

bool fuzzSampled(const uint8_t *data, size_t size)
{
    // FNV-1a over the content, kept when the low two bits are zero. An empty input leaves the
    // start value, whose low bits are 01, so it is not sampled.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return (hash & 3u) == 0;
}

void fuzzFail(const char *condition, const char *file, int line, const QString &detail)
{
    std::fprintf(stderr, "\n==== invariant broken at %s:%d: %s\n     %s\n", file, line, condition,
                 detail.toLocal8Bit().constData());
    std::fflush(stderr);
    std::abort();
}

// Only the first separator counts: "a|b|c" cut at "|" gives "a" and "b|c". first must not be the
// same object as input, since it is assigned before second is cut from input.
void splitAt(const QByteArray &input, const QByteArray &separator, QByteArray &first, QByteArray &second)
{
    const int at = input.indexOf(separator);
    if (at < 0) {
        first = input;
        second.clear();
        return;
    }
    first = input.left(at);
    second = input.mid(at + separator.size());
}
