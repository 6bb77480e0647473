#include "fileops/droppedfiles.h"

#include "base/pathrules.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "fileops/downloadguard.h"

#include <QSet>

#include <algorithm>

namespace {

QString fileNameKey(const QString &path)
{
#ifdef Q_OS_WIN
    return path.toCaseFolded();
#else
    return path;
#endif
}

bool isCleanRelativePath(const QString &path)
{
    if (path.isEmpty() || path.contains(QLatin1Char('\\')) || !isContainedRelativePath(path))
        return false;
    const QStringList segments = path.split(QLatin1Char('/'));
    return std::none_of(segments.cbegin(), segments.cend(), [](const QString &segment) {
        return segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..");
    });
}

} // namespace

namespace fileops {

QStringList droppedFiles(const QStringList &installedRelease, const QStringList &newRelease)
{
    QSet<QString> kept;
    for (const QString &path : newRelease)
        kept.insert(fileNameKey(path));
    QStringList dropped;
    for (const QString &path : installedRelease) {
        if (!kept.contains(fileNameKey(path)))
            dropped.append(path);
    }
    dropped.sort();
    dropped.removeDuplicates();
    return dropped;
}

QStringList listedPaths(const Manifest &manifest)
{
    QStringList paths;
    for (auto it = manifest.constBegin(); it != manifest.constEnd(); ++it)
        paths.append(it.key().mid(1));
    return paths;
}

bool isReleaseListing(const WorkFolders &folders, const Manifest &installed)
{
    return !installed.isEmpty() && refusedWorkEntry(folders, listedPaths(installed)).isEmpty();
}

QString refusedDroppedPath(const QStringList &paths)
{
    for (const QString &path : paths) {
        if (!isCleanRelativePath(path))
            return QStringLiteral("服务端文件路径非法:") + path;
    }
    return QString();
}

bool mayRemoveDroppedFile(const WorkFolders &folders, const QString &path)
{
    if (!isCleanRelativePath(path))
        return false;
    const ConfigStore &config = ConfigStore::instance();
    QStringList own{texts::UpdateExe,  QString::fromLatin1(names::SystemCfg),
                    texts::Md5Txt,     texts::UpdateFolder,
                    config.hostExe(),  config.updateHelperExe(),
                    config.updateExe()};
    for (const QString &value : {folders.temporaryValue, folders.backupValue, folders.logValue}) {
        const QString folder = workFolderBelowApplication(value);
        if (!folder.isEmpty())
            own.append(folder);
    }
    // A log folder that is the application folder itself keeps the log (and its rotated copies) beside us.
    if (workFolderBelowApplication(folders.logValue).isEmpty() &&
        path.startsWith(QStringLiteral("update."), Qt::CaseInsensitive) &&
        path.endsWith(QStringLiteral(".log"), Qt::CaseInsensitive))
        return false;
    return std::none_of(own.cbegin(), own.cend(),
                        [&path](const QString &target) { return !target.isEmpty() && entryReaches(path, target); });
}

} // namespace fileops
