// The version file update.ini as the HTTP channel reads it. Reading never fails outright; a file judged
// usable names a folder and a version; and (for a sample of the inputs) the two entries, written by QSettings and
// read again, are the same.
#include "fuzzsupport.h"

#include "config/configstore.h"
#include "config/constants.h"
#include "http/versionfile.h"

#include <QDir>
#include <QSettings>

int fuzzVersionFile(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    static const QString folder = [] {
        const QString made = fuzzScratchFolder() + QStringLiteral("/version_file/");
        QDir().mkpath(made);
        return made;
    }();
    const QString path = folder + QStringLiteral("updateTmp.ini");
    fuzzWriteIniFile(path, QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size)));
    const VersionFile read = readVersionFile(path);
    FUZZ_CHECK(isUsableVersionFile(read) == (!read.folder.isEmpty() && !read.version.isEmpty()),
               QStringLiteral("usable"));

    if (!fuzzSampled(data, size))
        return 0;
    const QString written = folder + QStringLiteral("update.ini");
    {
        QSettings settings(written, QSettings::IniFormat);
        settings.setValue(texts::VersionFolderKey, read.folder);
        settings.setValue(texts::VersionVersionKey, read.version);
    }
    // QSettings escapes what it cannot write plainly, and an escaped version file is refused on reading.
    if (!ConfigStore::holdsOnlyPlainValues(written))
        return 0;
    const VersionFile again = readVersionFile(written);
    FUZZ_CHECK(
        again.folder == read.folder && again.version == read.version,
        QStringLiteral("[%1] [%2] came back as [%3] [%4]").arg(read.folder, read.version, again.folder, again.version));
    return 0;
}
