// Applying a download: where the work folders lie, saving the installed files that the download replaces,
// copying the downloaded tree over the installation, and the version file and manifest of both steps.
#include "control/controler.h"

#include "base/logging.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "base/pathrules.h"
#include "base/filecompare.h"
#include "base/folderlisting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// A separate backup that holds the same content is as good as a fresh copy: the backup walk itself
// saves "update/update.ini" when the download has one. The file itself (a backup folder that is the
// application folder) is no backup.
bool alreadySaved(const QString &source, const QString &target)
{
    return QFileInfo(source).canonicalFilePath() != QFileInfo(target).canonicalFilePath() &&
           haveSameContent(source, target);
}

// Saves one special file without replacing a backup that exists already.
bool backupSpecialFile(const QString &source, const QString &target, const QString &savedText,
                       const QString &failedText)
{
    if (!QFileInfo::exists(source))
        return true;
    QDir().mkpath(QFileInfo(target).absolutePath());
    const bool saved = QFile::copy(source, target) || alreadySaved(source, target);
    if (!saved) {
        logError((failedText + source).toStdString());
        return false;
    }
    logInfo((savedText + source + QStringLiteral("->") + target).toStdString());
    return true;
}

// When [Paths] Temp reaches the application folder, the download was written straight into the
// installation: walking it would copy the installation onto itself (deleting each file first) and
// back up the backup folder into itself.
bool downloadIsInstallation()
{
    return reachesApplicationFolder(ConfigStore::instance().tempPath());
}

} // namespace

void CControler::initWorkFolders()
{
    const ConfigStore &config = ConfigStore::instance();
    tempFolder = withTrailingSlash(appFolder + config.tempPath());
    backupFolder = withTrailingSlash(appFolder + config.backupPath());
    logDebug((QStringLiteral("临时目录:") + tempFolder).toStdString());
    logDebug((QStringLiteral("备份目录:") + backupFolder).toStdString());
}

bool CControler::backupFiles()
{
    logInfo(QStringLiteral("开始执行文件备份操作").toStdString());
    QDir().mkpath(backupFolder);
    listTempEntries();

    if (!downloadIsInstallation()) {
        const QFileInfoList entries = listFolder(tempFolder, ListingOrder::ByNameIgnoreCase);
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            if (name == texts::UpdateExe || name == texts::UpdateIni || name == texts::Md5Txt)
                continue;
            const QString installed = appFolder + name;
            const QString backup = backupFolder + name;
            if (entry.isDir()) {
                backupDirectory(entry.absoluteFilePath(), installed, backup);
            } else if (QFileInfo::exists(installed)) {
                QDir().mkpath(QFileInfo(backup).absolutePath());
                QFile::copy(installed, backup);
            }
        }
    }

    if (!backupSpecialFiles()) {
        logError(QStringLiteral("备份特殊文件失败").toStdString());
        return false;
    }
    logInfo(QStringLiteral("文件备份操作完成").toStdString());
    return true;
}

bool CControler::backupSpecialFiles()
{
    if (!backupSpecialFile(appFolder + texts::UpdateFolder + texts::UpdateIni,
                           backupFolder + texts::UpdateFolder + texts::UpdateIni, QStringLiteral("备份update.ini成功:"),
                           QStringLiteral("备份update.ini失败:")))
        return false;
    return backupSpecialFile(appFolder + texts::Md5Txt, backupFolder + texts::Md5Txt,
                             QStringLiteral("备份md5.txt成功:"), QStringLiteral("备份md5.txt失败:"));
}

bool CControler::replaceFiles()
{
    logInfo(QStringLiteral("开始执行文件替换操作").toStdString());

    if (!downloadIsInstallation()) {
        const QFileInfoList entries = listFolder(tempFolder, ListingOrder::ByNameIgnoreCase);
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            if (name == texts::UpdateExe)
                continue;
            const QString source = entry.absoluteFilePath();
            const QString destination =
                name == texts::UpdateIni ? appFolder + texts::UpdateFolder + texts::UpdateIni : appFolder + name;
            const QString pair = source + QStringLiteral("->") + destination;
            if (entry.isDir()) {
                if (!copyDirectory(source, destination)) {
                    logError((QStringLiteral("复制目录失败:") + pair).toStdString());
                    return false;
                }
            } else if (entry.isFile()) {
                if (!copyFile(source, destination)) {
                    logError((QStringLiteral("替换文件失败:") + pair).toStdString());
                    return false;
                }
            }
        }
    }

    if (!replaceSpecialFiles()) {
        logError(QStringLiteral("替换特殊文件失败").toStdString());
        return false;
    }
    logInfo(QStringLiteral("文件替换操作完成").toStdString());
    return true;
}

bool CControler::replaceSpecialFiles()
{
    struct Promotion
    {
        QString source;
        QString destination;
        QString missingText;
        QString failedText;
        QString doneText;
    };
    const Promotion promotions[] = {
        {appFolder + texts::UpdateFolder + texts::UpdateTmpIni, appFolder + texts::UpdateFolder + texts::UpdateIni,
         QStringLiteral("临时update.ini文件不存在:"), QStringLiteral("替换update.ini失败:"),
         QStringLiteral("替换update.ini成功:")},
        {appFolder + texts::UpdateFolder + texts::Md5TmpTxt, appFolder + texts::Md5Txt,
         QStringLiteral("临时md5.txt文件不存在:"), QStringLiteral("替换md5.txt失败:"),
         QStringLiteral("替换md5.txt成功:")},
    };
    for (const Promotion &promotion : promotions) {
        if (!QFileInfo::exists(promotion.source)) {
            logWarn((promotion.missingText + promotion.source).toStdString());
            continue;
        }
        const QString pair = promotion.source + QStringLiteral("->") + promotion.destination;
        if (!copyFile(promotion.source, promotion.destination)) {
            logError((promotion.failedText + pair).toStdString());
            return false;
        }
        logInfo((promotion.doneText + pair).toStdString());
    }
    return true;
}

QStringList CControler::listTempEntries() const
{
    if (!QDir(tempFolder).exists()) {
        logError((QStringLiteral("临时目录不存在:") + tempFolder).toStdString());
        return QStringList();
    }
    QStringList names;
    const QFileInfoList entries = listFolder(tempFolder, ListingOrder::ByNameIgnoreCase);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName() != texts::UpdateExe)
            names.append(entry.fileName());
    }
    return names;
}
