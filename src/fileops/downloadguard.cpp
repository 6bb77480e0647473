#include "fileops/downloadguard.h"

#include "base/pathrules.h"
#include "config/constants.h"

#include <QDir>
#include <QStorageInfo>

#include <algorithm>

namespace {

constexpr qint64 MinimumReserve = 256LL * 1024 * 1024;
constexpr qint64 LookAtLeastEvery = 64LL * 1024 * 1024;

// A folder may not exist yet when its disk is asked for: the nearest existing folder above it stands in.
QString existingFolderOf(const QString &folder)
{
    QDir dir(QDir::cleanPath(QDir(folder).absolutePath()));
    while (!dir.exists() && !dir.isRoot()) {
        if (!dir.cdUp())
            break;
    }
    return dir.absolutePath();
}

} // namespace

namespace fileops {

QString refusedWorkEntry(const WorkFolders &folders, const QStringList &entries)
{
    QStringList forbidden{texts::UpdateFolder + texts::UpdateTmpIni, texts::UpdateFolder + texts::Md5TmpTxt};
    // The apply's journal steers the recovery at the next start, and the host program reads the outcome: no
    // update may bring either, nor the copies their writes stage.
    for (const QString &record : {texts::ApplyJournalJson, texts::LastRunJson}) {
        forbidden.append(texts::UpdateFolder + record);
        forbidden.append(texts::UpdateFolder + record + texts::StagedSuffix);
    }
    for (const QString &value : {folders.temporaryValue, folders.backupValue, folders.logValue}) {
        const QString folder = workFolderBelowApplication(value);
        if (!folder.isEmpty())
            forbidden.append(folder);
    }
    for (const QString &entry : entries) {
        // Joined to the temporary folder and then to the application folder, it must stay inside both.
        if (!isContainedRelativePath(entry))
            return QStringLiteral("服务端文件路径非法:") + entry;
        for (const QString &target : qAsConst(forbidden)) {
            if (entryReaches(entry, target))
                return QStringLiteral("服务端文件路径指向工作目录:") + entry;
        }
    }
    return QString();
}

qint64 freeSpaceReserve(qint64 diskBytes)
{
    return std::max(MinimumReserve, diskBytes / 100);
}

DiskSpaceGuard::DiskSpaceGuard(const QString &folder) : folder(folder) {}

void DiskSpaceGuard::setFolder(const QString &newFolder)
{
    if (newFolder == folder)
        return;
    folder = newFolder;
    margin = -1;
}

bool DiskSpaceGuard::allows(qint64 bytes)
{
    if (margin >= bytes) {
        margin -= bytes;
        return true;
    }
    const QStorageInfo disk(existingFolderOf(folder));
    // A disk that cannot be asked is not held against the download; its writes still fail on their own.
    if (!disk.isValid() || disk.bytesTotal() <= 0) {
        margin = LookAtLeastEvery;
        margin -= std::min(bytes, margin);
        return true;
    }
    available = disk.bytesAvailable();
    reserve = freeSpaceReserve(disk.bytesTotal());
    const qint64 room = available - reserve;
    if (room < bytes) {
        margin = -1;
        return false;
    }
    margin = std::min(room, LookAtLeastEvery) - bytes;
    return true;
}

QString DiskSpaceGuard::refusalText(const QString &path) const
{
    return QStringLiteral("磁盘空间不足，下载已停止(剩余 %1 字节，保留 %2 字节):%3")
        .arg(available)
        .arg(reserve)
        .arg(path);
}

} // namespace fileops
