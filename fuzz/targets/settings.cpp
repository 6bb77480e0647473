// The settings reader: ConfigStore over a system.cfg (and an update.ini after three zero bytes). The accessors
// keep their promises whatever the file holds, both reads of [Update] see the same file, a work folder that the
// path rules take for a folder of our own lies inside the application folder, and (for a sample of the inputs)
// the values written back by QSettings read the same.
#include "fuzzsupport.h"

#include "base/pathrules.h"
#include "config/configstore.h"
#include "config/constants.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>

#include <cstring>
#include <utility>

namespace {

using namespace names;

const std::pair<const char *, const char *> systemKeys[] = {
    {GroupUpdate, KeyUrl},
    {GroupUpdate, KeyExeName},
    {GroupUpdate, KeyHostExe},
    {GroupUpdate, KeyUpdateExe},
    {GroupUpdate, KeyUpdateHelperExe},
    {GroupUpdate, KeyHttpEnable},
    {GroupServer, KeyUpdateServer},
    {GroupServer, KeyUpdatePort},
    {GroupGeneral, KeyVersion},
    {GroupGeneral, KeyLastCheckTime},
    {GroupPaths, KeyBackup},
    {GroupPaths, KeyTemp},
    {GroupPaths, KeyLog},
    {GroupProject, KeyName},
    {GroupProject, KeyType},
};

QString makeFolder(const QString &name)
{
    const QString folder = fuzzScratchFolder() + QLatin1Char('/') + name;
    QDir().mkpath(folder);
    return folder;
}

// Where the application folder followed by a configured value leads, as Windows would read it too.
bool leadsStrictlyInside(const QString &value)
{
    const QString app = QDir::cleanPath(QCoreApplication::applicationDirPath());
    const QString reached =
        QDir::cleanPath(app + QLatin1Char('/') + QString(value).replace(QLatin1Char('\\'), QLatin1Char('/')));
    return reached.startsWith(app == QLatin1String("/") ? app : app + QLatin1Char('/')) && reached != app;
}

void checkAccessors(const ConfigStore &store)
{
    const int type = store.projectType();
    FUZZ_CHECK(type >= 1 && type <= 6, QString::number(type));
    const QString typeText = store.value(GroupProject, KeyType);
    bool ok = false;
    const int written = typeText.toInt(&ok, 10);
    FUZZ_CHECK(type == ((ok && written >= 1 && written <= 6) ? written : 1), typeText);

    FUZZ_CHECK(store.tempDir().endsWith(QLatin1Char('/')) && store.tempDir() == withTrailingSlash(store.tempPath()),
               store.tempPath());
    const QString http = store.value(GroupUpdate, KeyHttpEnable);
    FUZZ_CHECK(store.isHttpEnabled() ==
                   (http.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || http == QLatin1String("1")),
               http);
    FUZZ_CHECK(store.updatePortNumber() == static_cast<quint16>(store.updatePort().toUInt(nullptr, 10) & 0xFFFFu),
               store.updatePort());
    FUZZ_CHECK(store.value("NoSuchGroup", KeyTemp).isEmpty() && store.value(GroupPaths, "NoSuchKey").isEmpty(),
               QStringLiteral("an unknown key has a value"));
    // Both reads of [Update] URL see the same file.
    FUZZ_CHECK(store.updateEntry(texts::Url) == store.value(GroupUpdate, KeyUrl), store.updateEntry(texts::Url));

    for (const QString &value : {store.tempPath(), store.backupPath()}) {
        if (isSeparateWorkFolder(value))
            FUZZ_CHECK(leadsStrictlyInside(value), QStringLiteral("a folder of our own outside: ") + value);
        FUZZ_CHECK(liesInsideApplicationFolder(value) == leadsStrictlyInside(value),
                   QStringLiteral("inside or not: ") + value);
        if (reachesApplicationFolder(value))
            FUZZ_CHECK(!isSeparateWorkFolder(value), QStringLiteral("the application folder is deletable: ") + value);
    }
}

} // namespace

int fuzzSettings(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    static const QString readFolder = makeFolder(QStringLiteral("settings/read"));
    static const QString writtenFolder = makeFolder(QStringLiteral("settings/written"));
    QByteArray systemCfg;
    QByteArray updateIni;
    splitAt(QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size)), QByteArray(3, '\0'), systemCfg,
            updateIni);
    fuzzWriteIniFile(readFolder + texts::SystemCfgPath, systemCfg);
    fuzzWriteIniFile(readFolder + QStringLiteral("/update.ini"), updateIni);

    const ConfigStore store(readFolder + texts::SystemCfgPath, readFolder);
    checkAccessors(store);

    // What was read, written by QSettings and read again, is the same. (A store of defaults only would come back
    // as defaults from the empty file, and asks no question worth its time.)
    bool onlyDefaults = true;
    for (const auto &key : systemKeys) {
        const QString value = store.value(key.first, key.second);
        const bool isDefault =
            std::strcmp(key.second, KeyHttpEnable) == 0 ? value == QLatin1String("true") : value.isEmpty();
        onlyDefaults = onlyDefaults && isDefault;
    }
    if (onlyDefaults || !fuzzSampled(data, size))
        return 0;
    const QString writtenCfg = writtenFolder + texts::SystemCfgPath;
    QFile::remove(writtenCfg);
    {
        QSettings settings(writtenCfg, QSettings::IniFormat);
        for (const auto &key : systemKeys) {
            settings.setValue(QString::fromLatin1(key.first) + QLatin1Char('/') + QString::fromLatin1(key.second),
                              store.value(key.first, key.second));
        }
    }
    const ConfigStore again(writtenCfg, writtenFolder);
    for (const auto &key : systemKeys)
        FUZZ_CHECK(again.value(key.first, key.second) == store.value(key.first, key.second),
                   QStringLiteral("%1/%2: [%3] came back as [%4]")
                       .arg(QString::fromLatin1(key.first), QString::fromLatin1(key.second),
                            store.value(key.first, key.second), again.value(key.first, key.second)));
    FUZZ_CHECK(again.isLoaded(), writtenCfg);
    return 0;
}
