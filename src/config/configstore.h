// The process-wide store of the installation settings (system.cfg) and the package description (update.ini).
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

class ConfigStore
{
public:
    using KeyValues = QMap<QString, QString>;
    using GroupValues = QMap<QString, KeyValues>;

    static ConfigStore &instance();

    // Whether an INI file from outside (a server's version file, the update.ini a release brought) holds only
    // plain text: no "@" and no backslash outside comments. QSettings turns a value such as "@Variant(...)" (also
    // spelt with escapes) into a deserialised object, and a crafted one makes it allocate without bound.
    static bool holdsOnlyPlainValues(const QString &iniFile);

    explicit ConfigStore(const QString &systemCfg);
    // The store of another installation: system.cfg and update.ini of applicationFolder (without a trailing "/")
    // in place of the program's own folder.
    ConfigStore(const QString &systemCfg, const QString &applicationFolder);

    QString value(const char *group, const char *key) const;
    QString updateEntry(const QString &key) const;

    QString backupPath() const;
    QString currentVersion() const;
    QString hostExe() const;
    QString logPath() const;
    int projectType() const;
    QString tempPath() const;
    QString tempDir() const;
    QString updateExe() const;
    QString updateHelperExe() const;
    QString updatePort() const;
    // [Server] UpdatePort read as a decimal number, of which only the low 16 bits name the port; 0 when unreadable.
    quint16 updatePortNumber() const;
    QString updateServer() const;
    bool isHttpEnabled() const;
    // [Apply] ReplaceTries and ReplaceRetryMs: tries at an installed file that is locked, and the first
    // wait between them (doubling after each).
    int replaceTries() const;
    int replaceRetryMs() const;
    bool isLoaded() const;

    // [Update] CheckTimeout: milliseconds the whole update check may take (version file and manifest, or the
    // TCP check). [Update] MaxFileSize: bytes a downloaded file without an announced length may reach.
    static constexpr int DefaultCheckTimeoutMs = 30000;
    static constexpr qint64 DefaultMaxFileSize = 4294967296LL;
    int checkTimeoutMs() const;
    qint64 maxFileSize() const;

    // [Update] SelfUpdateProofSeconds (decimals allowed, at most 3600): how long update-helper waits for the
    // update.exe it has just put in place to prove that it runs, in milliseconds.
    static constexpr int DefaultSelfUpdateProofSeconds = 30;
    int selfUpdateProofMs() const;

    // The keys and sections of a system.cfg that nothing reads (misspelt ones, mostly), one warning text each,
    // naming the known ones.
    static QStringList unknownSettings(const QString &systemCfg);

    // [Update] PublicKey: the keys releases must be signed with (signed releases).
    QString publicKey() const;
    // [Update] Patches: whether a release's patches may stand in for whole files (default: yes).
    bool usesPatches() const;
    // [Update] RetryDelays: the pauses before the second, third, ... attempt of a file's download, in seconds
    // separated by commas, decimals allowed ("1,2,4,8", the default when the entry is missing or unusable).
    QList<int> retryDelaysMs() const;
    // The pauses of such a text in milliseconds; nothing when a part is no number from 0 to 3600 or there are
    // more than 32 of them.
    static std::optional<QList<int>> parseRetryDelays(const QString &text);

    // [Update] CaFile as an absolute path (a relative one lies in the application folder); empty when not set.
    QString caFilePath() const;
    // [Update] PinnedKeys as written, and as the SHA-256 digests it lists (none: nothing pinned). A pin that is no
    // base64 of 32 bytes makes the whole list unusable: nothing, which the TLS policy takes as "no key matches".
    QString pinnedKeysText() const;
    std::optional<QList<QByteArray>> pinnedKeys() const;
    static std::optional<QList<QByteArray>> parsePinnedKeys(const QString &text);

    // [Update] Proxy as written, trimmed (the HTTP channel's proxy policy reads it).
    QString proxyText() const;

    // Reads both INI files again; the [Update] entries and the loaded flags stay as they were.
    void reload();

    // Reads everything as a new store would, [Update] entries included. Tests use it after
    // rewriting system.cfg between cases.
    void rebuild();

private:
    void readUpdateEntries();
    void readSystemCfg();
    void readUpdateIni();

    QString applicationFolderOverride;
    QString appFolder;
    QString systemCfgPath;
    QString systemCfgFile;
    QString updateIniFile;
    KeyValues updateEntries;
    GroupValues systemValues;
    GroupValues updateValues;
    bool systemLoaded = false;
    bool updateLoaded = false;
};
