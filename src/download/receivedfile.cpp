#include "download/receivedfile.h"

#include "base/evphash.h"
#include "base/pathrules.h"
#include "fileops/durablefile.h"
#include "release/releasecheck.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#ifndef Q_OS_WIN
#include <fcntl.h>
#endif

namespace {

const QString PartSuffix = QStringLiteral(".part");

QString cannotSaveText(const QString &path)
{
    return QStringLiteral("无法保存文件:") + path;
}

} // namespace

ReceivedFile::Shared::Shared() : md5(std::make_unique<Md5>()) {}

ReceivedFile::ReceivedFile(const Expectation &expectation, ReleaseCheck *check, Shared *shared)
    : expected(expectation), releaseCheck(check), own(shared ? nullptr : std::make_unique<Shared>()),
      space(shared ? shared->space : own->space),
      digest(expected.md5.isEmpty() ? nullptr : (shared ? &shared->md5 : &own->md5))
{
    space.setFolder(expected.spaceFolder);
    if (digest)
        digest->reset();
}

ReceivedFile::~ReceivedFile()
{
    discard();
}

QString ReceivedFile::partPathOf(const QString &localPath)
{
    return localPath + PartSuffix;
}

bool ReceivedFile::isChecking() const
{
    return releaseCheck && releaseCheck->isActive();
}

BodyVerdict ReceivedFile::refuse(BodyVerdict verdict, const QString &text)
{
    lastVerdict = verdict;
    failure = text;
    detail.clear();
    return verdict;
}

BodyVerdict ReceivedFile::writeFailed()
{
    // How much of a failed write reached the part is not known, a part closed for its rename is opened afresh,
    // and the signed release check has taken every byte of the body: the next body brings the file from its
    // first byte.
    partMayHoldBytes = true;
    startAfresh();
    return refuse(BodyVerdict::WriteFailed, cannotSaveText(expected.localPath));
}

bool ReceivedFile::openPart()
{
    if (part.isOpen())
        return true;
    // A name that is no file, or a folder where the file belongs, could never take it: say so now, not after
    // the whole body.
    const QString name = QFileInfo(expected.localPath).fileName();
    if (name.isEmpty() || name == QLatin1String(".") ||
        (!expected.checkedPath.isEmpty() && !namesContainedFile(expected.checkedPath)) ||
        QFileInfo(expected.localPath).isDir())
        return false;
    const QString folder = QFileInfo(expected.localPath).absolutePath();
    if (!QDir(folder).exists() && !QDir().mkpath(folder))
        return false;
    part.setFileName(expected.inPlace ? expected.localPath : partPathOf(expected.localPath));
    // Unbuffered, so that a failing write shows at the write itself.
    return part.open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered);
}

BodyVerdict ReceivedFile::beginBody(const BodyStart &start)
{
    lastVerdict = BodyVerdict::Stored;
    failure.clear();
    complete = false;
    if (!openPart())
        return writeFailed();
    if (start.offset != stored || start.offset == 0)
        startAfresh();
    if (start.offset != stored)
        return refuse(BodyVerdict::Short, cannotSaveText(expected.localPath));
    // The check follows the part file: a body from the first byte starts it afresh too.
    if (stored == 0 && isChecking() && !releaseCheck->beginFile(expected.checkedPath, start.length, expected.tentative))
        return refuse(BodyVerdict::Refused, releaseCheck->refusal());
    announced = start.length;
    bodyReceived = 0;
    // A body may not outgrow what it announces; one that announces nothing may not make the file larger than
    // the configured bound, counting what an earlier attempt left on disk.
    shownLimit = announced >= 0 ? announced : expected.maxFileSize;
    if (expected.maxBodyBytes >= 0)
        shownLimit = std::min(shownLimit, expected.maxBodyBytes);
    bodyLimit = announced >= 0 ? shownLimit : shownLimit - stored;
    // The disk is looked at before the first block, so that the body's blocks meet no system call.
    if (!expected.spaceFolder.isEmpty())
        space.allows(0);
    return BodyVerdict::Stored;
}

BodyVerdict ReceivedFile::admit(const QByteArray &bytes)
{
    // Checked before it is stored: a stream longer than the signed size ends at its first surplus byte.
    if (isChecking() && !releaseCheck->addData(expected.checkedPath, bytes))
        return refuse(BodyVerdict::Refused, releaseCheck->refusal());
    bodyReceived += bytes.size();
    if (bodyReceived > bodyLimit)
        return refuse(BodyVerdict::TooLarge,
                      QStringLiteral("文件超出长度上限(%1 字节):").arg(shownLimit) + expected.localPath);
    return BodyVerdict::Stored;
}

BodyVerdict ReceivedFile::appendBody(const QByteArray &bytes)
{
    if (lastVerdict != BodyVerdict::Stored)
        return lastVerdict;
    if (admit(bytes) != BodyVerdict::Stored)
        return lastVerdict;
    if (!expected.spaceFolder.isEmpty() && !space.allows(bytes.size()))
        return refuse(BodyVerdict::NoSpace, space.refusalText(expected.localPath));
    if (part.write(bytes) != bytes.size())
        return writeFailed();
    stored += bytes.size();
    if (digest)
        digest->addData(bytes);
    return BodyVerdict::Stored;
}

BodyVerdict ReceivedFile::mapBody(char *&room)
{
    room = nullptr;
    if (lastVerdict != BodyVerdict::Stored)
        return lastVerdict;
    if (announced < 0 || stored != 0 || mapped)
        return writeFailed();
    if (!expected.spaceFolder.isEmpty() && !space.allows(announced))
        return refuse(BodyVerdict::NoSpace, space.refusalText(expected.localPath));
    if (announced == 0)
        return BodyVerdict::Stored;
    // The blocks are taken now: a full disk fails here, not at a write into the mapping, which would end the
    // process.
    partMayHoldBytes = true;
#ifdef Q_OS_WIN
    const bool sized = part.resize(announced);
#else
    const bool sized = ::posix_fallocate(part.handle(), 0, static_cast<off_t>(announced)) == 0;
#endif
    mapped = sized ? part.map(0, announced) : nullptr;
    if (!mapped)
        return writeFailed();
    room = reinterpret_cast<char *>(mapped);
    return BodyVerdict::Stored;
}

BodyVerdict ReceivedFile::appendWritten(qint64 count)
{
    if (lastVerdict != BodyVerdict::Stored)
        return lastVerdict;
    if (count < 0 || stored + count > announced)
        return refuse(BodyVerdict::TooLarge,
                      QStringLiteral("文件超出长度上限(%1 字节):").arg(shownLimit) + expected.localPath);
    // In pieces, so that the digests' queues stay bounded.
    constexpr qint64 Piece = 1 << 20;
    for (qint64 done = 0; done < count;) {
        const int size = static_cast<int>(std::min(Piece, count - done));
        const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(mapped) + stored, size);
        if (admit(bytes) != BodyVerdict::Stored)
            return lastVerdict;
        stored += size;
        done += size;
        // The mapping stays until the digest's result or reset.
        if (digest)
            digest->addLasting(bytes.constData(), size);
    }
    return BodyVerdict::Stored;
}

void ReceivedFile::unmapBody()
{
    if (!mapped)
        return;
    // The digest may still read the mapped bytes.
    if (digest)
        digest->reset();
    part.unmap(mapped);
    mapped = nullptr;
}

BodyVerdict ReceivedFile::endBody()
{
    if (lastVerdict != BodyVerdict::Stored)
        return lastVerdict;
    if (announced >= 0 && bodyReceived < announced)
        return refuse(BodyVerdict::Short, QStringLiteral("下载文件 \"%1\" 时出错: 只收到%2/%3字节")
                                              .arg(QFileInfo(expected.localPath).fileName())
                                              .arg(bodyReceived)
                                              .arg(announced));
    // The signed digest first: it is the one that counts.
    if (isChecking() && !releaseCheck->finishFile(expected.checkedPath))
        return refuse(BodyVerdict::Refused, releaseCheck->refusal());
    if (digest) {
        const QString got = QString::fromLatin1(digest->result().toHex());
        if (got.compare(expected.md5, Qt::CaseInsensitive) != 0) {
            refuse(BodyVerdict::WrongDigest, QStringLiteral("文件校验失败:") + expected.localPath);
            detail = failure + QStringLiteral(" (expected ") + expected.md5 + QStringLiteral(", got ") + got +
                     QLatin1Char(')');
            return lastVerdict;
        }
    }
    // The digest is taken: the mapping may go.
    unmapBody();
    part.close();
    if (part.error() != QFileDevice::NoError || (!expected.inPlace && !putInPlace()))
        return writeFailed();
    // The part is the saved file now; forget it so that no clean-up can take it away.
    part.setFileName(QString());
    complete = true;
    return BodyVerdict::Stored;
}

bool ReceivedFile::putInPlace()
{
#ifdef Q_OS_WIN
    // Qt's rename, which does not wait for the disk: the apply makes the download durable, not each file.
    return (!QFileInfo::exists(expected.localPath) || QFile::remove(expected.localPath)) &&
           QFile::rename(part.fileName(), expected.localPath);
#else
    // One rename over whatever is there; Qt's would look first and refuse to replace.
    QString error;
    return fileops::renameOver(part.fileName(), expected.localPath, error) == fileops::RenameResult::Done;
#endif
}

void ReceivedFile::startAfresh()
{
    // A part that holds nothing is left alone: truncating even an empty file costs the file system a journal entry.
    if (stored == 0 && !partMayHoldBytes)
        return;
    stored = 0;
    partMayHoldBytes = false;
    if (digest)
        digest->reset();
    unmapBody();
    if (part.isOpen()) {
        part.resize(0);
        part.seek(0);
    }
}

void ReceivedFile::discard()
{
    unmapBody();
    if (part.isOpen())
        part.close();
    if (!part.fileName().isEmpty() && QFile::exists(part.fileName()))
        QFile::remove(part.fileName());
    part.setFileName(QString());
    stored = 0;
}
