// The recursive copies of the file operations: plain copy, copy of a tree, and the backup of one downloaded folder.
#include "fileops/copywalk.h"

#include "base/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace fileops {

bool copyFile(const QString &source, const QString &destination, CopyLogging logging)
{
    const bool logged = logging == CopyLogging::EachStep;
    QDir().mkpath(QFileInfo(destination).absolutePath());

    if (QFileInfo::exists(destination) && !QFile::remove(destination)) {
        if (logged)
            logError(QStringLiteral("无法删除现有文件:") + destination);
        return false;
    }

    const QString pair = source + QStringLiteral("->") + destination;
    if (!QFile::copy(source, destination)) {
        if (logged)
            logError(QStringLiteral("文件复制失败:") + pair);
        return false;
    }
    if (logged)
        logInfo(QStringLiteral("文件复制成功:") + pair);
    return true;
}

bool copyTree(const QString &source, const QString &destination, ListingOrder order, CopyLogging logging)
{
    const bool logged = logging == CopyLogging::EachStep;
    if (!QDir(source).exists()) {
        if (logged)
            logError(QStringLiteral("源目录不存在，无法拷贝:") + source);
        return false;
    }
    if (!QDir(destination).exists() && !QDir().mkpath(destination)) {
        if (logged)
            logError(QStringLiteral("无法创建目标目录:") + destination);
        return false;
    }

    const QFileInfoList entries = listFolder(source, order);
    for (const QFileInfo &entry : entries) {
        const QString from = source + QLatin1Char('/') + entry.fileName();
        const QString to = destination + QLatin1Char('/') + entry.fileName();
        const bool copied = entry.isDir() ? copyTree(from, to, order, logging) : copyFile(from, to, logging);
        if (!copied)
            return false;
    }
    return true;
}

void backupTree(const QString &source, const QString &installed, const QString &backup)
{
    if (!QDir(source).exists()) {
        logError(QStringLiteral("源目录不存在，无法备份:") + source);
        return;
    }
    QDir().mkpath(backup);

    const QFileInfoList entries = listFolder(source, ListingOrder::ByName);
    for (const QFileInfo &entry : entries) {
        const QString installedChild = installed + QLatin1Char('/') + entry.fileName();
        const QString backupChild = backup + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            backupTree(source + QLatin1Char('/') + entry.fileName(), installedChild, backupChild);
        } else if (QFileInfo::exists(installedChild)) {
            // A backup that is already there is the older, installed state: keep it.
            QDir().mkpath(QFileInfo(backupChild).absolutePath());
            QFile::copy(installedChild, backupChild);
        }
    }
}

} // namespace fileops
