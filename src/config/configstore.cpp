#include "config/configstore.h"

#include "config/constants.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

#include <initializer_list>
#include <utility>

namespace {

struct KeyDefault
{
    const char *key;
    QVariant defaultValue;
};

struct GroupKeys
{
    const char *group;
    std::initializer_list<KeyDefault> keys;
};

const GroupKeys *systemCfgLayout(std::size_t &count)
{
    using namespace names;
    static const GroupKeys layout[] = {
        {GroupUpdate,
         {{KeyUrl, QString()},
          {KeyExeName, QString()},
          {KeyHostExe, QString()},
          {KeyUpdateExe, QString()},
          {KeyUpdateHelperExe, QString()},
          {KeyHttpEnable, true},
          {KeyCheckTimeout, QString()},
          {KeyMaxFileSize, QString()},
          {KeyPublicKey, QString()},
          {KeyRetryDelays, QString()},
          {KeyCaFile, QString()},
          {KeyPinnedKeys, QString()},
          {KeyProxy, QString()},
          {KeyPatches, QString()},
          {KeySelfUpdateProofSeconds, QString()}}},
        {GroupServer, {{KeyUpdateServer, QString()}, {KeyUpdatePort, QString()}}},
        {GroupGeneral, {{KeyVersion, QString()}, {KeyLastCheckTime, QString()}}},
        {GroupPaths, {{KeyBackup, QString()}, {KeyTemp, QString()}, {KeyLog, QString()}}},
        {GroupProject, {{KeyName, QString()}, {KeyType, QString()}}},
        {GroupApply, {{KeyReplaceTries, QString()}, {KeyReplaceRetryMs, QString()}}},
    };
    count = std::size(layout);
    return layout;
}

const GroupKeys *updateIniLayout(std::size_t &count)
{
    using namespace names;
    static const GroupKeys layout[] = {
        {GroupSummary,
         {{KeyUpdateType, QString()},
          {KeyUpdateStrategy, QString()},
          {KeyReleaseDate, QString()},
          {KeyDescription, QString()},
          {KeyInstallPackage, QString()}}},
        {GroupVersion, {{KeyVersion, QString()}, {KeyMinRequiredVersion, QString()}}},
        {GroupRollBack, {{KeyRollBackSrc, QString()}, {KeyRollBackDes, QString()}, {KeyRollBackTip, QString()}}},
    };
    count = std::size(layout);
    return layout;
}

// QSettings files the keys of a hand-written [General] section as keys without a group (its own
// spelling of that group is [%General]), so General keys are looked for there too.
QVariant readKey(QSettings &settings, const QString &group, const QString &key, const QVariant &defaultValue)
{
    const QString grouped = group + QLatin1Char('/') + key;
    if (group == QLatin1String(names::GroupGeneral) && !settings.contains(grouped))
        return settings.value(key, defaultValue);
    return settings.value(grouped, defaultValue);
}

// What the last parse of an INI file found, with the size and time the file had then.
struct FileVerdict
{
    qint64 size = -1;
    QDateTime modified;
    bool usable = false;
};

// Whether QSettings can use the file that settings has opened. Qt keeps a parsed INI file for the whole process
// and parses it again only when its size or time changed, and only the QSettings that parsed it reports a format
// error: a later one on the unchanged file says NoError. So every read of an unchanged file takes the verdict of
// its last parse, and no read takes a malformed file for a good one.
bool isUsable(const QSettings &settings, const QString &file)
{
    static QMap<QString, FileVerdict> verdicts;
    const QFileInfo info(file);
    FileVerdict &known = verdicts[info.absoluteFilePath()];
    const bool unchanged = info.exists() && known.size == info.size() && known.modified == info.lastModified();
    if (!unchanged)
        known = {info.exists() ? info.size() : -1, info.lastModified(), settings.status() == QSettings::NoError};
    return known.usable;
}

// QSettings splits an unquoted value at its commas; the store keeps the text as written.
QString textOf(const QVariant &value)
{
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

// Reads every listed key of an INI file; false when QSettings reports the file as unusable.
bool readIni(const QString &file, const GroupKeys *layout, std::size_t count, ConfigStore::GroupValues &out)
{
    QSettings settings(file, QSettings::IniFormat);
    if (!isUsable(settings, file))
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        const QString group = QString::fromLatin1(layout[i].group);
        ConfigStore::KeyValues &values = out[group];
        for (const KeyDefault &entry : layout[i].keys) {
            const QString key = QString::fromLatin1(entry.key);
            values.insert(key, textOf(readKey(settings, group, key, entry.defaultValue)));
        }
    }
    return true;
}

} // namespace

bool ConfigStore::holdsOnlyPlainValues(const QString &iniFile)
{
    // Far above any version file or package description; a larger file is not one of ours.
    constexpr qint64 MaxPlainIniBytes = 1 << 20;
    QFile file(iniFile);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxPlainIniBytes)
        return false;
    const QByteArray text = file.readAll();
    for (const QByteArray &line : text.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith(';') || trimmed.startsWith('#'))
            continue;
        if (trimmed.contains('@') || trimmed.contains('\\'))
            return false;
    }
    return true;
}

ConfigStore &ConfigStore::instance()
{
    static ConfigStore store(QCoreApplication::applicationDirPath() + texts::SystemCfgPath);
    return store;
}

ConfigStore::ConfigStore(const QString &systemCfg) : systemCfgPath(systemCfg)
{
    rebuild();
}

ConfigStore::ConfigStore(const QString &systemCfg, const QString &applicationFolder)
    : applicationFolderOverride(applicationFolder), systemCfgPath(systemCfg)
{
    rebuild();
}

void ConfigStore::rebuild()
{
    appFolder =
        applicationFolderOverride.isEmpty() ? QCoreApplication::applicationDirPath() : applicationFolderOverride;
    systemCfgFile = appFolder + texts::SystemCfgPath;
    updateIniFile = appFolder + QLatin1Char('/') + QString::fromLatin1(names::UpdateIni);
    updateEntries.clear();
    systemValues.clear();
    updateValues.clear();
    systemLoaded = false;
    updateLoaded = false;
    readUpdateEntries();
    readSystemCfg();
    readUpdateIni();
}

void ConfigStore::readUpdateEntries()
{
    QSettings settings(systemCfgPath, QSettings::IniFormat);
    if (!isUsable(settings, systemCfgPath))
        return;
    for (const QString &key : {texts::Url, texts::ExeName})
        updateEntries.insert(key, textOf(settings.value(texts::UpdateGroupPrefix + key, QString())));
}

void ConfigStore::readSystemCfg()
{
    std::size_t count = 0;
    const GroupKeys *layout = systemCfgLayout(count);
    if (readIni(systemCfgFile, layout, count, systemValues))
        systemLoaded = true;
}

void ConfigStore::readUpdateIni()
{
    // update.ini comes with a release: read only when it is plain text.
    if (QFileInfo::exists(updateIniFile) && !holdsOnlyPlainValues(updateIniFile))
        return;
    std::size_t count = 0;
    const GroupKeys *layout = updateIniLayout(count);
    if (readIni(updateIniFile, layout, count, updateValues))
        updateLoaded = true;
}

QStringList ConfigStore::unknownSettings(const QString &systemCfg)
{
    std::size_t count = 0;
    const GroupKeys *layout = systemCfgLayout(count);
    QStringList groups;
    for (std::size_t i = 0; i < count; ++i)
        groups.append(QString::fromLatin1(layout[i].group));

    QStringList warnings;
    QStringList unknownGroups;
    QSettings settings(systemCfg, QSettings::IniFormat);
    const QStringList keys = settings.allKeys();
    for (const QString &fullKey : keys) {
        // Keys of a hand-written [General] come without a group.
        const int slash = fullKey.indexOf(QLatin1Char('/'));
        const QString group = slash < 0 ? QString::fromLatin1(names::GroupGeneral) : fullKey.left(slash);
        const QString key = fullKey.mid(slash + 1);
        const int index = groups.indexOf(group);
        if (index < 0) {
            if (!unknownGroups.contains(group)) {
                unknownGroups.append(group);
                warnings.append(
                    QStringLiteral("Unknown section [%1] in %2; known sections: %3")
                        .arg(group, QString::fromLatin1(names::SystemCfg), groups.join(QStringLiteral(", "))));
            }
            continue;
        }
        QStringList known;
        for (const KeyDefault &entry : layout[index].keys)
            known.append(QString::fromLatin1(entry.key));
        if (!known.contains(key))
            warnings.append(
                QStringLiteral("Unknown key %1 in [%2] of %3; known keys: %4")
                    .arg(key, group, QString::fromLatin1(names::SystemCfg), known.join(QStringLiteral(", "))));
    }
    return warnings;
}

void ConfigStore::reload()
{
    systemValues.clear();
    readSystemCfg();
    updateValues.clear();
    readUpdateIni();
}

QString ConfigStore::value(const char *group, const char *key) const
{
    const auto groupIt = systemValues.constFind(QString::fromLatin1(group));
    if (groupIt == systemValues.constEnd())
        return QString();
    return groupIt->value(QString::fromLatin1(key));
}

QString ConfigStore::updateEntry(const QString &key) const
{
    return updateEntries.value(key);
}

QString ConfigStore::backupPath() const
{
    return value(names::GroupPaths, names::KeyBackup);
}
QString ConfigStore::currentVersion() const
{
    return value(names::GroupGeneral, names::KeyVersion);
}
QString ConfigStore::hostExe() const
{
    return value(names::GroupUpdate, names::KeyHostExe);
}
QString ConfigStore::logPath() const
{
    return value(names::GroupPaths, names::KeyLog);
}
QString ConfigStore::tempPath() const
{
    return value(names::GroupPaths, names::KeyTemp);
}
QString ConfigStore::updateExe() const
{
    return value(names::GroupUpdate, names::KeyUpdateExe);
}
QString ConfigStore::updateHelperExe() const
{
    return value(names::GroupUpdate, names::KeyUpdateHelperExe);
}
QString ConfigStore::updatePort() const
{
    return value(names::GroupServer, names::KeyUpdatePort);
}

quint16 ConfigStore::updatePortNumber() const
{
    return static_cast<quint16>(updatePort().toUInt(nullptr, 10) & 0xFFFFu);
}
QString ConfigStore::updateServer() const
{
    return value(names::GroupServer, names::KeyUpdateServer);
}
bool ConfigStore::isLoaded() const
{
    return systemLoaded;
}

QString ConfigStore::tempDir() const
{
    // The store sits below the path rules, so it ends the value itself.
    const QString path = tempPath();
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

int ConfigStore::projectType() const
{
    bool ok = false;
    const int type = value(names::GroupProject, names::KeyType).toInt(&ok, 10);
    return (ok && type >= 1 && type <= 6) ? type : 1;
}

// How the replace step waits for an installed file that another program holds: about 5 tries over 10 s.
int ConfigStore::replaceTries() const
{
    bool ok = false;
    const int tries = value(names::GroupApply, names::KeyReplaceTries).toInt(&ok, 10);
    return ok && tries >= 1 ? tries : 5;
}
int ConfigStore::replaceRetryMs() const
{
    bool ok = false;
    const int ms = value(names::GroupApply, names::KeyReplaceRetryMs).toInt(&ok, 10);
    return ok && ms >= 0 ? ms : 625;
}

int ConfigStore::selfUpdateProofMs() const
{
    bool ok = false;
    const double seconds = value(names::GroupUpdate, names::KeySelfUpdateProofSeconds).toDouble(&ok);
    // At most an hour: more is a typing error, and the user waits that long for the application.
    return ok && seconds > 0 && seconds <= 3600 ? int(seconds * 1000) : DefaultSelfUpdateProofSeconds * 1000;
}

bool ConfigStore::isHttpEnabled() const
{
    const QString text = value(names::GroupUpdate, names::KeyHttpEnable);
    return text.toLower() == QLatin1String("true") || text == QLatin1String("1");
}

// Limits that keep a broken or hostile server from holding the check or filling the disk.
int ConfigStore::checkTimeoutMs() const
{
    bool ok = false;
    const int ms = value(names::GroupUpdate, names::KeyCheckTimeout).toInt(&ok, 10);
    return ok && ms > 0 ? ms : DefaultCheckTimeoutMs;
}

qint64 ConfigStore::maxFileSize() const
{
    bool ok = false;
    const qint64 bytes = value(names::GroupUpdate, names::KeyMaxFileSize).toLongLong(&ok, 10);
    return ok && bytes > 0 ? bytes : DefaultMaxFileSize;
}

QString ConfigStore::publicKey() const
{
    return value(names::GroupUpdate, names::KeyPublicKey);
}

bool ConfigStore::usesPatches() const
{
    const QString text = value(names::GroupUpdate, names::KeyPatches).trimmed().toLower();
    return text != QLatin1String("false") && text != QLatin1String("0");
}

std::optional<QList<int>> ConfigStore::parseRetryDelays(const QString &text)
{
    // Generous bounds: a longer pause or more attempts than this is a typing error, not a wish.
    constexpr double MaxDelaySeconds = 3600;
    constexpr int MaxRetries = 32;
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() > MaxRetries)
        return std::nullopt;
    QList<int> delaysMs;
    for (const QString &part : parts) {
        bool ok = false;
        const double seconds = part.trimmed().toDouble(&ok);
        if (!ok || !(seconds >= 0 && seconds <= MaxDelaySeconds))
            return std::nullopt;
        delaysMs.append(static_cast<int>(seconds * 1000 + 0.5));
    }
    return delaysMs;
}

QList<int> ConfigStore::retryDelaysMs() const
{
    const QString text = value(names::GroupUpdate, names::KeyRetryDelays);
    const std::optional<QList<int>> delays = text.trimmed().isEmpty() ? std::nullopt : parseRetryDelays(text);
    return delays ? *delays : QList<int>{1000, 2000, 4000, 8000};
}

QString ConfigStore::caFilePath() const
{
    const QString text = value(names::GroupUpdate, names::KeyCaFile).trimmed();
    return text.isEmpty() ? QString() : QDir(appFolder).absoluteFilePath(text);
}

QString ConfigStore::proxyText() const
{
    return value(names::GroupUpdate, names::KeyProxy).trimmed();
}

QString ConfigStore::pinnedKeysText() const
{
    return value(names::GroupUpdate, names::KeyPinnedKeys);
}

std::optional<QList<QByteArray>> ConfigStore::parsePinnedKeys(const QString &text)
{
    constexpr int DigestBytes = 32;
    QList<QByteArray> digests;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QByteArray pin = part.trimmed().toLatin1();
        const auto decoded = QByteArray::fromBase64Encoding(pin, QByteArray::AbortOnBase64DecodingErrors);
        if (pin.isEmpty() || !decoded || decoded.decoded.size() != DigestBytes)
            return std::nullopt;
        digests.append(decoded.decoded);
    }
    return digests;
}

std::optional<QList<QByteArray>> ConfigStore::pinnedKeys() const
{
    return parsePinnedKeys(pinnedKeysText());
}
