#include "base/filedigest.h"

#include <QFile>

#include <algorithm>
#include <memory>

namespace {

// Most files of an installation fit the first, small buffer, which costs no allocation; a bigger file goes on in
// large reads, which keep one core's hash at the disk's and the digest's speed.
constexpr qint64 SmallRead = 64 << 10;
constexpr qint64 LargeRead = 1 << 20;
// Both buffers start at a boundary: the system's copy into a buffer 16 bytes past one, where a large allocation
// lands, runs at a quarter of its speed.
constexpr size_t BufferAlignment = 4096;

} // namespace

FileDigest digestFile(const QString &path, EvpHash::Algorithm algorithm)
{
    FileDigest result;
    QFile file(path);
    // Unbuffered: the blocks go straight from the system into our buffer.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        result.error = file.errorString();
        return result;
    }
    EvpHash hash(algorithm);
    alignas(64) char small[SmallRead];
    std::unique_ptr<char[]> large;
    char *buffer = small;
    qint64 bufferSize = SmallRead;
    for (;;) {
        const qint64 count = file.read(buffer, bufferSize);
        if (count < 0) {
            result.error = file.errorString();
            result.size = 0;
            return result;
        }
        if (count == 0)
            break;
        hash.addData(buffer, count);
        result.size += count;
        if (!large && count == bufferSize) {
            large.reset(new char[LargeRead + BufferAlignment]);
            void *aligned = large.get();
            size_t space = LargeRead + BufferAlignment;
            buffer = static_cast<char *>(std::align(BufferAlignment, LargeRead, aligned, space));
            bufferSize = LargeRead;
        }
    }
    result.digest = hash.result();
    return result;
}

FileDigests digestFiles(const QStringList &paths, EvpHash::Algorithm algorithm, UnreadableFile unreadable, int threads)
{
    FileDigests result;
    result.files.resize(paths.size());
    // Each worker writes only the entries of its own indexes; the vector itself is not touched while they run.
    FileDigest *const outcomes = result.files.data();
    const int failure = runInParallel(
        paths.size(),
        [&](int index) {
            FileDigest &file = outcomes[index];
            file = digestFile(paths.at(index), algorithm);
            return file.isRead() || unreadable == UnreadableFile::Recorded;
        },
        threads);
    if (unreadable == UnreadableFile::Recorded) {
        const auto unread = std::find_if(result.files.cbegin(), result.files.cend(),
                                         [](const FileDigest &file) { return !file.isRead(); });
        result.firstFailure = unread == result.files.cend() ? -1 : static_cast<int>(unread - result.files.cbegin());
    } else {
        result.firstFailure = failure;
    }
    return result;
}

QString cannotReadMessage(const QString &path, const FileDigest &failed)
{
    return failed.error.isEmpty() ? QStringLiteral("cannot read %1").arg(path)
                                  : QStringLiteral("cannot read %1: %2").arg(path, failed.error);
}
