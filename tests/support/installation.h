// An installed application in a temporary folder for end-to-end runs of update.exe: the host program
// (a program that records its starts), update-helper, system.cfg, version file, manifest and a few files;
// and release folders to publish against it.
#pragma once

#include "support/filetree.h"
#include "support/testappfolder.h"
#include "support/toolrun.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Relative path -> content of files only.
using FileSet = FileTree;

// The files of version 1.0.0 as installed.
FileSet installedFiles();

class Installation
{
public:
    // folderName: the application folder's own name (a temporary name without it); under: the folder that
    // holds it (the system's temporary folder when empty).
    explicit Installation(const QString &folderName = QString(), const QString &under = QString());

    // Changes one key of system.cfg; the others (the installed version an update wrote, too) stay.
    void set(const QString &key, const QString &value);
    // [General] Version of system.cfg and [Version] Version of update/update.ini.
    QString settingsVersion() const;
    QString versionFileVersion() const;
    // The installed files without the tool's own (md5.txt, update/).
    FileSet programFiles() const;
    QString file(const QString &relative) const { return folder.file(relative); }
    QString path() const { return folder.path(); }
    QString exe() const { return folder.exe(); }
    QByteArray read(const QString &relative) const { return readFile(file(relative)); }
    QByteArray log() const { return read(QStringLiteral("update.log")); }
    int hostStarts() const;
    ToolRun run(const QStringList &arguments, int timeoutMs = 30000) const;
    // The files of the installation (hidden ones and update.log aside) that differ from the given set.
    QStringList differencesFrom(const FileSet &expected) const;
    // Every file of the installation with its content, the tool's own files, logs and update/last-run.json (with
    // its staged copy) and the roll-out identity excluded.
    FileSet snapshot() const;

private:
    TempAppFolder folder;
};

// The differences of the installation from installed, leaving out the fetched copies of the server's version
// file and manifest and the work folders.
QStringList differencesOutsideWork(const Installation &app, const FileSet &installed);

// Symbolic links of every kind in an installation: to a file inside (relative and absolute), to a folder, to
// nothing, and to outside/shared.conf (which the caller writes); beside them the file links/libin.so.1.
FileTree linksOfEveryKind(const Installation &app, const QString &outside);
// The changes of a release that puts regular files in the places of those links (and zz/blocker.dll, sorting
// after them).
FileSet filesInPlaceOfLinks();

// What update-helper cut off while it put the new executable in place leaves beside update.exe: the staged
// update.exe.new and the kept update.exe.old.
bool leaveCutOffHelperCopies(const Installation &app, const QByteArray &newExe);

// "missing <path>", "changed <path>" and "extra <path>" for every entry in which actual differs from expected.
QStringList differencesBetween(const FileTree &actual, const FileTree &expected);

// A release folder: the installed files with the given changes (a null content removes a file).
class Release
{
public:
    explicit Release(const FileSet &changes);
    QString path() const { return dir.path(); }
    FileSet files() const { return content; }

private:
    QTemporaryDir dir;
    FileSet content;
};

// Runs build/bin/update-publish; the output folder is <parent>/<name>.
bool publishHttp(const Release &release, const QString &version, const QString &output);

// The md5.txt text of a set of files.
QByteArray manifestOf(const FileSet &files);

// The files with the version file and manifest that a release carries at its top level.
FileSet withVersionFiles(FileSet files, const QString &version);

// update-server's release folder for project type 1: the installed 1.0.0 kept beside the latest one.
class TcpReleases
{
public:
    TcpReleases(const QString &latest, const FileSet &latestFiles);
    QString path() const { return dir.path(); }
    // Adds a release beside the others and makes it the latest.
    void publish(const QString &version, const FileSet &files);

private:
    void add(const QString &version, const FileSet &files);
    QTemporaryDir dir;
};

// The number of the file operation after which the apply journal of a run took the given state ("replacing",
// "replaced", "helper"), read from the run's log; 0 when it never did.
int operationOfJournalState(const QByteArray &log, const QString &state);
