// The controller's recursive copies: plain copy, copy of a tree, and the backup of one downloaded folder.
#include "control/controler.h"

#include "base/logging.h"
#include "base/folderlisting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// Copying here means clearing the target name and then writing through QFile::copy, with each
// outcome logged. The tree copy calls the single-file copy for files and itself for folders; the
// first failure ends the whole walk, and what was copied before it stays in place. The backup walk
// lists the downloaded folder but reads from the installed one, and returns no result to its
// caller.
bool CControler::copyFile(const QString &source, const QString &destination)
{
    QDir().mkpath(QFileInfo(destination).absolutePath());

    // QFile::copy refuses a destination that already exists, so the old file has to go first.
    if (QFileInfo::exists(destination) && !QFile::remove(destination)) {
        logError((QStringLiteral("无法删除现有文件:") + destination).toStdString());
        return false;
    }

    const QString pair = source + QStringLiteral("->") + destination;
    if (!QFile::copy(source, destination)) {
        logError((QStringLiteral("文件复制失败:") + pair).toStdString());
        return false;
    }
    logInfo((QStringLiteral("文件复制成功:") + pair).toStdString());
    return true;
}

bool CControler::copyDirectory(const QString &source, const QString &destination)
{
    if (!QDir(source).exists()) {
        logError((QStringLiteral("源目录不存在，无法拷贝:") + source).toStdString());
        return false;
    }
    if (!QDir(destination).exists() && !QDir().mkpath(destination)) {
        logError((QStringLiteral("无法创建目标目录:") + destination).toStdString());
        return false;
    }

    // An empty source still leaves its destination folder created and counts as success.
    const QFileInfoList entries = listFolder(source, ListingOrder::ByName);
    for (const QFileInfo &entry : entries) {
        const QString from = source + QLatin1Char('/') + entry.fileName();
        const QString to = destination + QLatin1Char('/') + entry.fileName();
        const bool copied = entry.isDir() ? copyDirectory(from, to) : copyFile(from, to);
        if (!copied)
            return false;
    }
    return true;
}

void CControler::backupDirectory(const QString &source, const QString &installed, const QString &backup)
{
    if (!QDir(source).exists()) {
        logError((QStringLiteral("源目录不存在，无法备份:") + source).toStdString());
        return;
    }
    QDir().mkpath(backup);

    const QFileInfoList entries = listFolder(source, ListingOrder::ByName);
    for (const QFileInfo &entry : entries) {
        // The name comes from the download, the content from the installation: with "bin/a.dll"
        // below source, installed "bin/a.dll" is saved as backup "bin/a.dll". A file new with this
        // download has no installed counterpart and is skipped.
        const QString installedChild = installed + QLatin1Char('/') + entry.fileName();
        const QString backupChild = backup + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            backupDirectory(source + QLatin1Char('/') + entry.fileName(), installedChild, backupChild);
        } else if (QFileInfo::exists(installedChild)) {
            // A backup that is already there is the older, installed state: keep it.
            QDir().mkpath(QFileInfo(backupChild).absolutePath());
            // The earlier backup survives because QFile::copy does not overwrite; the result is
            // not looked at, as an existing backup also makes it false.
            QFile::copy(installedChild, backupChild);
        }
    }
}
