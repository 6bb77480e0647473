/*
 * Takes the folder and the version out of an INI file, yielding two empty texts when the file
 * fails the plain-value check, and tells whether both are filled.
 */
#include "http/versionfile.h"

#include "config/configstore.h"
#include "config/constants.h"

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
