#include "http/versionfile.h"

#include "config/configstore.h"
#include "config/constants.h"
#include "release/rollout.h"

#include <QSettings>
#include <QVariant>

VersionFile readVersionFile(const QString &path)
{
    if (!ConfigStore::holdsOnlyPlainValues(path))
        return {};
    const QSettings settings(path, QSettings::IniFormat);
    return {settings.value(texts::VersionFolderKey).toString(), settings.value(texts::VersionVersionKey).toString()};
}

bool isUsableVersionFile(const VersionFile &file)
{
    return !file.folder.isEmpty() && !file.version.isEmpty();
}

StagedVersion readStagedVersion(const QString &path)
{
    if (!ConfigStore::holdsOnlyPlainValues(path))
        return {};
    QSettings settings(path, QSettings::IniFormat);
    settings.beginGroup(rollout::RolloutGroup);
    StagedVersion staged{
        {settings.value(QStringLiteral("Folder")).toString(), settings.value(QStringLiteral("Version")).toString()},
        rollout::parseShare(settings.value(QStringLiteral("Share")).toString())};
    if (!isUsableVersionFile(staged.release) || staged.share >= rollout::FullShare)
        staged.share = 0;
    return staged;
}
