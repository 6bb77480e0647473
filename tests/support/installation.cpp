/*
 * Builds throwaway installations and releases on disk and describes what a run left behind as sets
 * of relative path and content. The Installation constructor writes a working 1.0.0 tree; a test
 * then adjusts keys with set(), calls run(), and compares snapshot() with an expected set through
 * differencesBetween(), where an empty list means equal. Release and TcpReleases lay out the
 * server's side, both drawing on installedFiles(), so an update and its starting point share the
 * same base. manifestOf() supplies the checksum text for either side.
 */
#include "support/installation.h"

#include "support/clientprograms.h"
#include "support/md5hex.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

// Each content names its file and version, so the files have different MD5 sums and an updated
// file is told from an installed one by its bytes alone.
FileSet installedFiles()
{
    return {{QStringLiteral("bin/core.dll"), "core 1.0.0"},
            {QStringLiteral("bin/plugins/codec.dll"), "codec 1.0.0"},
            {QStringLiteral("readme.txt"), "readme 1.0.0"}};
}

// Writes one line per file: 32 hex digits, a tab, then the path with a leading slash that the
// set's keys lack. The key readme.txt thus ends up as "/readme.txt" after the tab. An empty set
// gives an empty manifest.
QByteArray manifestOf(const FileSet &files)
{
    QByteArray text;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        text += md5Hex(it.value()).toLatin1() + '\t' + '/' + it.key().toUtf8() + '\n';
    }
    return text;
}

Installation::Installation(const QString &folderName, const QString &under) : folder(folderName, under)
{
    // HTTP starts switched off and the TCP port is a closed one, so a test has to set a server of
    // its own before an update can be fetched.
    const Settings settings = {{"Update/HostExe", "host.exe"},
                               {"Update/UpdateExe", "update.exe"},
                               {"Update/UpdateHelperExe", helperProgram()},
                               {"Update/HttpEnable", "false"},
                               // Three short pauses: four attempts per file, as quick as a test wants them.
                               {"Update/RetryDelays", "0.05,0.05,0.05"},
                               {"Server/UpdateServer", "127.0.0.1"},
                               {"Server/UpdatePort", QString::number(closedLoopbackPort())},
                               {"General/Version", "1.0.0"},
                               {"Paths/Temp", "UpdateTmp/"},
                               {"Paths/Backup", "Backup/"},
                               {"Project/Type", "1"}};
    writeHostProgram(folder.path());
    copyClientProgram(helperProgram(), folder.path());
    // The tree and the manifest come from the same set, so the installation starts out consistent:
    // each listed sum matches the file on disk.
    const FileSet files = installedFiles();
    writeTree(folder.path(), files);
    writeFile(file(QStringLiteral("md5.txt")), manifestOf(files));
    writeFile(file(QStringLiteral("update/update.ini")), "[Version]\nVersion=1.0.0\nFolder=1.0.0\n");
    folder.writeSystemCfg(settings);
}

// sync() writes the change to system.cfg before the call returns, so an update.exe started next
// reads the new value.
void Installation::set(const QString &key, const QString &value)
{
    QSettings ini(file(QStringLiteral("system.cfg")), QSettings::IniFormat);
    ini.setValue(key, value);
    ini.sync();
}

QString Installation::settingsVersion() const
{
    // A hand-written [General] reads as keys without a group.
    const QSettings ini(file(QStringLiteral("system.cfg")), QSettings::IniFormat);
    // QSettings stores a key set as General/Version in a section spelled [%General], beside the
    // hand-written [General]. That entry is asked for first, so a version written later wins over
    // the one from the constructor; with neither present the result is an empty string.
    return ini.value(QStringLiteral("General/Version"), ini.value(QStringLiteral("Version"))).toString();
}

QString Installation::versionFileVersion() const
{
    return QSettings(file(QStringLiteral("update/update.ini")), QSettings::IniFormat)
        .value(QStringLiteral("Version/Version"))
        .toString();
}

// Narrows snapshot() further, so what that leaves out is missing here too. erase() returns the
// following entry, which is why the loop advances by itself only when it keeps one.
FileSet Installation::programFiles() const
{
    FileSet files = snapshot();
    for (auto it = files.begin(); it != files.end();) {
        if (it.key() == QLatin1String("md5.txt") || it.key().startsWith(QLatin1String("update/")))
            it = files.erase(it);
        else
            ++it;
    }
    return files;
}

// Counts occurrences of the word, not lines, so the host program must write "started" exactly once
// per start.
int Installation::hostStarts() const
{
    return readFile(hostStartedFile(folder.path())).count("started");
}

ToolRun Installation::run(const QStringList &arguments, int timeoutMs) const
{
    return runTool(folder.exe(), arguments, timeoutMs);
}

// Matches the excluded names exactly, apart from the log suffix and keys that end in a slash.
// Leftovers such as update.exe.new or update.exe.old are therefore still reported, and so are
// md5.txt and update/update.ini.
FileSet Installation::snapshot() const
{
    // The outcome of the last run is the tool's own record, as its log is; a run killed while writing it leaves
    // the staged copy.
    static const QStringList own{QStringLiteral("update.exe"),
                                 helperProgram(),
                                 QStringLiteral("host.exe"),
                                 QStringLiteral("system.cfg"),
                                 QStringLiteral("host-started.txt"),
                                 QStringLiteral("update/last-run.json"),
                                 QStringLiteral("update/installation-id"),
                                 QStringLiteral("update/last-run.json.new")};
    FileSet files = readTree(folder.path());
    for (auto it = files.begin(); it != files.end();) {
        // This reference points into the current entry, so it must not be used once erase() has
        // removed that entry.
        const QString &relative = it.key();
        if (relative.endsWith(QLatin1Char('/')) || own.contains(relative) || relative.endsWith(QStringLiteral(".log")))
            it = files.erase(it);
        else
            ++it;
    }
    return files;
}

QStringList Installation::differencesFrom(const FileSet &expected) const
{
    return differencesBetween(snapshot(), expected);
}

// Forgives additions only: "extra UpdateTmp/bin/core.dll" is dropped, while a "missing" or
// "changed" entry stays in the result whatever its path.
QStringList differencesOutsideWork(const Installation &app, const FileSet &installed)
{
    QStringList differences;
    const QStringList all = app.differencesFrom(installed);
    for (const QString &difference : all) {
        if (difference != QStringLiteral("extra update/updateTmp.ini") &&
            difference != QStringLiteral("extra update/md5Tmp.txt") &&
            !difference.startsWith(QStringLiteral("extra UpdateTmp/")) &&
            !difference.startsWith(QStringLiteral("extra Backup/")))
            differences << difference;
    }
    return differences;
}

// A relative target resolves from the link's own folder: "libin.so.1" means links/libin.so.1, and
// "../bin" the installation's bin folder. The absolute target is built from this installation's
// path, so the set must not be reused for another one.
FileTree linksOfEveryKind(const Installation &app, const QString &outside)
{
    return {{QStringLiteral("links/libin.so.1"), "libin 1.0.0"},
            {QStringLiteral("links/inside.so"), symlinkTo(QStringLiteral("libin.so.1"))},
            {QStringLiteral("links/absolute.so"), symlinkTo(app.file(QStringLiteral("links/libin.so.1")))},
            {QStringLiteral("links/plugins"), symlinkTo(QStringLiteral("../bin"))},
            {QStringLiteral("links/gone.so"), symlinkTo(QStringLiteral("missing.so.2"))},
            {QStringLiteral("links/outside.conf"), symlinkTo(outside + QStringLiteral("/shared.conf"))}};
}

// The paths match the link names above, except that links/libin.so.1 is left out. An ordinary file
// sorts before the links and another after them, so a test can see what happens on both sides of
// the replacements.
FileSet filesInPlaceOfLinks()
{
    return {{QStringLiteral("bin/core.dll"), "core 2.0.0"},
            {QStringLiteral("links/inside.so"), "inside 2.0.0"},
            {QStringLiteral("links/absolute.so"), "absolute 2.0.0"},
            {QStringLiteral("links/plugins"), "plugins 2.0.0"},
            {QStringLiteral("links/gone.so"), "gone 2.0.0"},
            {QStringLiteral("links/outside.conf"), "outside 2.0.0"},
            {QStringLiteral("zz/blocker.dll"), "blocker 2.0.0"}};
}

bool leaveCutOffHelperCopies(const Installation &app, const QByteArray &newExe)
{
    return writeFile(app.file(QStringLiteral("update.exe.new")), newExe) &&
           QFile::setPermissions(app.file(QStringLiteral("update.exe.new")), QFile::ReadOwner | QFile::WriteOwner) &&
           writeFile(app.file(QStringLiteral("update.exe.old")), app.read(QStringLiteral("update.exe")));
}

// Two passes are needed, as a walk over the expected entries cannot see surplus ones. With a=1 and
// b=2 on disk and a=9 expected, the first pass yields "changed a" and the second "extra b".
QStringList differencesBetween(const FileTree &actual, const FileTree &expected)
{
    QStringList differences;
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        if (!actual.contains(it.key()))
            differences << QStringLiteral("missing ") + it.key();
        else if (actual.value(it.key()) != it.value())
            differences << QStringLiteral("changed ") + it.key();
    }
    for (auto it = actual.constBegin(); it != actual.constEnd(); ++it) {
        if (!expected.contains(it.key()))
            differences << QStringLiteral("extra ") + it.key();
    }
    return differences;
}

Release::Release(const FileSet &changes)
{
    content = installedFiles();
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it) {
        // Null and empty differ here: a default-constructed QByteArray removes the file, while an
        // empty but non-null one publishes a file of zero bytes.
        if (it.value().isNull())
            content.remove(it.key());
        else
            content.insert(it.key(), it.value());
    }
    writeTree(dir.path(), content);
}

bool publishHttp(const Release &release, const QString &version, const QString &output)
{
    const ToolRun run = runTool(binDir() + QStringLiteral("/update-publish"), {release.path(), version, output});
    // A run that did not finish is a failure whatever its exit code says.
    return run.finished && run.exitCode == 0;
}

FileSet withVersionFiles(FileSet files, const QString &version)
{
    // The manifest has to be taken before the two inserts below, otherwise it would list
    // update.ini and itself. The set was passed by value, so the caller's copy stays as it was.
    const QByteArray manifest = manifestOf(files);
    files.insert(QStringLiteral("md5.txt"), manifest);
    files.insert(QStringLiteral("update.ini"),
                 "[Version]\nVersion=" + version.toUtf8() + "\nFolder=" + version.toUtf8() + "\n");
    return files;
}

// Release 1.0.0 goes in through add(), which leaves latest.txt alone; only publish() names a
// version as the latest.
TcpReleases::TcpReleases(const QString &latest, const FileSet &latestFiles)
{
    add(QStringLiteral("1.0.0"), installedFiles());
    publish(latest, latestFiles);
}

void TcpReleases::publish(const QString &version, const FileSet &files)
{
    // The files come first, so latest.txt never names this version before its folder has been
    // written.
    add(version, files);
    writeFile(dir.path() + QStringLiteral("/1/latest.txt"), version.toUtf8() + "\n");
}

// The key bin/core.dll of version 2.0.0 lands in 1/2.0.0/bin/core.dll. Nothing is cleared
// beforehand, so adding a version twice merges the two sets, with the later contents winning.
void TcpReleases::add(const QString &version, const FileSet &files)
{
    for (auto it = files.constBegin(); it != files.constEnd(); ++it)
        writeFile(dir.path() + QStringLiteral("/1/") + version + QLatin1Char('/') + it.key(), it.value());
}

// Takes the first matching line: for the state "replaced", "Apply journal replaced after file
// operation 3" gives 3.
int operationOfJournalState(const QByteArray &log, const QString &state)
{
    const QRegularExpression line(QStringLiteral("Apply journal ") + state +
                                  QStringLiteral(" after file operation (\\d+)"));
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(log));
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}
