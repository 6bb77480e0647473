#include "base/filedigest.h"

#include <QFile>

#include <algorithm>
#include <memory>

namespace {

// Large reads keep the hash at the disk's and the digest's speed; a small file gets a buffer of its own size,
// so that thousands of them do not each allocate (and fault in) a large one.
constexpr qint64 LargestRead = 1 << 20;
constexpr qint64 SmallestRead = 64 << 10;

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
    // The size is a hint only: a file that grows is read to its end all the same.
    const qint64 bufferSize = std::clamp(file.size() + 1, SmallestRead, LargestRead);
    const std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(bufferSize)]);
    EvpHash hash(algorithm);
    for (;;) {
        const qint64 count = file.read(buffer.get(), bufferSize);
        if (count < 0) {
            result.error = file.errorString();
            result.size = 0;
            return result;
        }
        if (count == 0)
            break;
        hash.addData(buffer.get(), count);
        result.size += count;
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
