#include "support/testappfolder.h"

#include "base/instanceguard.h"
#include "config/configstore.h"
#include "support/clientprograms.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

bool writeIni(const QString &path, const Settings &settings)
{
    // QSettings would merge into an existing file; removing it leaves just the given keys.
    QFile::remove(path);
    QSettings ini(path, QSettings::IniFormat);
    for (const auto &[key, value] : settings)
        ini.setValue(key, value);
    // Writes to disk now, so that status() covers the write as well.
    ini.sync();
    return ini.status() == QSettings::NoError;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(content) == content.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QString OwnAppFolder::path()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

QString at(const QString &relative)
{
    return OwnAppFolder::path() + relative;
}

void OwnAppFolder::writeSystemCfg(const Settings &settings)
{
    writeIni(path() + QStringLiteral("system.cfg"), settings);
    ConfigStore::instance().rebuild();
}

WorkFolders OwnAppFolder::workFolders()
{
    return WorkFolders::fromConfig(ConfigStore::instance(), path());
}

void OwnAppFolder::removeSystemCfg()
{
    QFile::remove(path() + QStringLiteral("system.cfg"));
    ConfigStore::instance().rebuild();
}

void OwnAppFolder::clean()
{
    const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QDir folder(path());
    const QFileInfoList entries = folder.entryInfoList(QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.fileName() == self)
            continue;
        // isDir() also holds for a link to a folder; such a link is removed itself, without
        // emptying the folder it points to.
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.absoluteFilePath()).removeRecursively();
        else
            QFile::remove(entry.absoluteFilePath());
    }
}

QString binDir()
{
    const QByteArray env = qgetenv("UPDATE_BIN_DIR");
    // The fallback goes two levels up: a test in /b/tests/tcp looks in /b/bin.
    return env.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../../bin")
                         : QString::fromLocal8Bit(env);
}

TempAppFolder::TempAppFolder(const QString &folderName, const QString &under)
    : dir(under.isEmpty() ? QDir::tempPath() + QStringLiteral("/app-XXXXXX") : under + QStringLiteral("/app-XXXXXX")),
      folder(dir.path() + QLatin1Char('/') + (folderName.isEmpty() ? QString() : folderName + QLatin1Char('/')))
{
    if (dir.isValid() && QDir().mkpath(folder))
        QFile::copy(clientBinDir() + QStringLiteral("/update.exe"), exe());
}

TempAppFolder::~TempAppFolder()
{
    // This runs before the dir member deletes the folder, so the executable still exists and its
    // canonical path can be found.
    removeInstanceLock(exe());
}

void removeInstanceLock(const QString &executable)
{
    // Empty when the file does not exist; the path as given then makes the key.
    const QString canonical = QFileInfo(executable).canonicalFilePath();
    // Taking a lock that nobody holds and letting it go removes its file.
    InstanceLock lock;
    if (tryLockInstance(lock, instanceKeyFor(canonical.isEmpty() ? executable : canonical)))
        lock.release();
}

QString TempAppFolder::path() const
{
    return folder;
}

void TempAppFolder::writeSystemCfg(const Settings &settings) const
{
    writeIni(file(QStringLiteral("system.cfg")), settings);
}
