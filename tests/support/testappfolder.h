// Test fixtures for the application folder: the one of the test executable itself (in-process tests)
// and fresh temporary ones holding a copy of update.exe (end-to-end tests).
#pragma once

#include "base/workfolders.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <map>

// Settings written as system.cfg: "Group/Key" -> value.
using Settings = std::map<QString, QString>;

// Writes an INI file from "Group/Key" -> value pairs.
bool writeIni(const QString &path, const Settings &settings);

// Writes a file with the given content, creating missing folders.
bool writeFile(const QString &path, const QByteArray &content);
QByteArray readFile(const QString &path);

// The folder of the running test executable, which the tool treats as its application folder.
// Writing system.cfg rebuilds the configuration store so the code under test sees it.
class OwnAppFolder
{
public:
    static QString path(); // with a trailing "/"
    static void writeSystemCfg(const Settings &settings);
    static void removeSystemCfg();
    // The work folders that the written system.cfg gives this folder, as the controller fixes them.
    static WorkFolders workFolders();
    // Removes everything in the folder except the test executable itself.
    static void clean();
};

// A path inside OwnAppFolder.
QString at(const QString &relative);

// A temporary application folder with a copy of build/bin/update.exe (for end-to-end runs).
class TempAppFolder
{
public:
    // folderName: the application folder is a folder of that name inside the temporary one. under: the
    // folder that holds the temporary one (the system's temporary folder when empty).
    explicit TempAppFolder(const QString &folderName = QString(), const QString &under = QString());
    // Removes the lock file that a killed run of its update.exe left in the system's temporary folder.
    ~TempAppFolder();
    TempAppFolder(const TempAppFolder &) = delete;
    TempAppFolder &operator=(const TempAppFolder &) = delete;
    bool isValid() const { return dir.isValid(); }
    QString path() const; // with a trailing "/"
    QString file(const QString &relative) const { return path() + relative; }
    QString exe() const { return file(QStringLiteral("update.exe")); }
    void writeSystemCfg(const Settings &settings) const;

private:
    QTemporaryDir dir;
    QString folder; // with a trailing "/"
};

// Removes what is left of the instance lock of an executable that no running process holds (on Linux its
// lock file in the system's temporary folder).
void removeInstanceLock(const QString &executable);

// Folder of update.exe and the tools (build/test-bin: copies without debug information), from UPDATE_BIN_DIR.
QString binDir();
