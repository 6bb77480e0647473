/*
 * Carries out the recall and rollout commands on a folder of published releases, and prepares the
 * version file with which a web roll-out begins. Both commands read their line through
 * parseFleetCommand and then branch on the marker file in the folder, with separate code for web
 * and TCP. A web folder keeps its state in update.ini, changed in one rename; a TCP type folder
 * spreads it over latest.txt, rollout.txt and recall.txt, so there the order of writes matters.
 * Helpers hand back false, mostly with an error text, and the command functions turn that into the
 * exit code: 2 for a wrong command line, 1 for work that failed.
 */
#include "fleetcommands.h"

#include "base/releasewalk.h"
#include "config/constants.h"
#include "release/releasemanifest.h"
#include "release/rollout.h"
#include "signrelease.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTextStream>
#include <QVersionNumber>

#include <filesystem>
#include <functional>
#include <system_error>

namespace {

const QString ShareOption = QStringLiteral("share");
const QString FolderOption = QStringLiteral("folder");
const QString LatestFile = QStringLiteral("latest.txt");
// These three keys of update.ini are the whole state of a web roll-out. A Version key that is
// present and not empty means that one runs, so ending it means removing the group.
const QString RolloutVersionKey = rollout::RolloutGroup + QStringLiteral("/Version");
const QString RolloutFolderKey = rollout::RolloutGroup + QStringLiteral("/Folder");
const QString RolloutShareKey = rollout::RolloutGroup + QStringLiteral("/Share");

// Gives the code back so that a caller can print and leave in one statement. Helpers that return
// bool call it for the message alone, and their callers then return a code without printing again.
int fail(const QString &message, int code = 1)
{
    QTextStream(stderr) << "update-publish: " << message << '\n';
    return code;
}

// A web folder of the HTTP channel holds update.ini; a TCP release folder of one project type holds latest.txt.
bool isWebFolder(const QString &folder)
{
    // Callers ask this before they consider the TCP layout, so a folder that holds both marker
    // files is treated as a web folder.
    return QFileInfo(folder + QLatin1Char('/') + texts::UpdateIni).isFile();
}

bool isTcpTypeFolder(const QString &folder)
{
    return QFileInfo(folder + QLatin1Char('/') + LatestFile).isFile();
}

bool saveText(const QString &path, const QByteArray &text, QString &error)
{
    // QSaveFile writes to a temporary file and puts it in place at commit. When a step before that
    // fails, the object drops its temporary file and the earlier content of path stays as it was.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit())
        return true;
    error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    return false;
}

// A file that is already absent counts as removed, so a command can be repeated after it stopped
// halfway.
bool removeIfThere(const QString &path, QString &error)
{
    if (!QFileInfo::exists(path) || QFile::remove(path))
        return true;
    error = QStringLiteral("cannot remove %1").arg(path);
    return false;
}

// Trimming takes off the line end that the writers of latest.txt add, so the result compares
// directly with a version. A file that cannot be opened and one with a blank first line both give
// an empty string.
QString firstLineOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readLine()).trimmed() : QString();
}

// The roll-out that rollout.txt of a TCP folder describes; an empty version when none runs.
rollout::StagedRelease tcpRollout(const QString &typeFolder)
{
    rollout::StagedRelease staged;
    QFile file(typeFolder + QLatin1Char('/') + rollout::RolloutFile);
    // A line that does not parse is treated like a missing file. The fresh object is returned
    // then, since staged may have been filled in part.
    if (!file.open(QIODevice::ReadOnly) || !rollout::parseRolloutLine(file.readLine(), staged))
        return {};
    return staged;
}

// Whether version is older than or the same as other, when both are plain version numbers.
bool isNotNewer(const QString &version, const QString &other)
{
    // False also when either text is no version number, so a caller that must refuse such texts
    // has to test for them itself, as rolloutTcp does. Segments compare as numbers: 1.9 is not
    // newer than 1.10.
    const QVersionNumber a = release::versionNumber(version);
    const QVersionNumber b = release::versionNumber(other);
    return !a.isNull() && !b.isNull() && a <= b;
}

// Edits the web folder's update.ini in a copy beside it that is renamed over it: a client reads the old file
// or the new one.
bool editVersionFile(const QString &webFolder, const std::function<void(QSettings &)> &edit, QString &error)
{
    const QString path = webFolder + QLatin1Char('/') + texts::UpdateIni;
    // The copy is made in the web folder itself so that the rename below stays within one file
    // system. Until auto-removal is switched off, each early return deletes it.
    QTemporaryFile copy(webFolder + QStringLiteral("/.update.ini.edit-XXXXXX"));
    QFile original(path);
    if (!copy.open() || !original.open(QIODevice::ReadOnly) || copy.write(original.readAll()) < 0 || !copy.flush()) {
        error = QStringLiteral("cannot copy %1 for the change").arg(path);
        return false;
    }
    // Closing lets QSettings open the file by its name; the file itself stays on disk for as long
    // as the object lives.
    copy.close();
    {
        // The block ends the settings object before the rename, so that nothing is written under
        // the temporary name afterwards.
        QSettings settings(copy.fileName(), QSettings::IniFormat);
        edit(settings);
        // Without this the changes could still be in memory, and status() would tell nothing about
        // whether they reached the disk.
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            error = QStringLiteral("cannot write %1").arg(copy.fileName());
            return false;
        }
    }
    // A temporary file is created for its owner alone. With those permissions a web server running
    // under another account could no longer read update.ini.
    QFile::setPermissions(copy.fileName(), original.permissions());
    std::error_code failure;
    // std::filesystem::rename replaces an existing target, which QFile::rename refuses to do.
    std::filesystem::rename(std::filesystem::u8path(copy.fileName().toStdString()),
                            std::filesystem::u8path(path.toStdString()), failure);
    if (failure) {
        error = QStringLiteral("cannot replace %1: %2").arg(path, QString::fromStdString(failure.message()));
        return false;
    }
    // After the rename the temporary name no longer exists, so the destructor has nothing to
    // delete.
    copy.setAutoRemove(false);
    return true;
}

// update.ini names version and its folder for every installation: no roll-out runs.
void offerToAll(QSettings &settings, const QString &version, const QString &folder)
{
    // The two main keys and the roll-out group change together. A group left behind would still
    // count as a running roll-out in recallWeb, rolloutWeb and writeStagedVersionFile.
    settings.setValue(texts::VersionVersionKey, version);
    settings.setValue(texts::VersionFolderKey, folder);
    settings.remove(rollout::RolloutGroup);
}

// The folder of version in a TCP type folder; false when there is none.
bool findTcpVersionFolder(const QString &typeFolder, const QString &version, QString &versionFolder)
{
    // A version with a slash, such as "1.4/data", is refused even if that path exists, because a
    // version folder lies directly below the type folder. The failure is printed here, so callers
    // just return 1.
    versionFolder = typeFolder + QLatin1Char('/') + version;
    if (!version.contains(QLatin1Char('/')) && QFileInfo(versionFolder).isDir())
        return true;
    fail(QStringLiteral("%1 is no version folder").arg(versionFolder));
    return false;
}

int reportShare(const QString &version, int share, const QString &folder)
{
    QTextStream(stdout) << "version " << version << " offered to " << share << " % of the installations of " << folder
                        << '\n';
    return 0;
}

// A signed recall vouches again for what the version's folder holds: it must still be what was signed for that
// version, when it was signed before.
bool stillAsSigned(const QString &versionFolder, const QString &version, QString &error)
{
    // A folder without a manifest was not signed before, so there is nothing to compare it with
    // and it passes.
    QFile file(versionFolder + QLatin1Char('/') + release::ManifestPath);
    if (!file.exists())
        return true;
    ReleaseManifest signedBefore;
    if (!file.open(QIODevice::ReadOnly) || !release::parseManifest(file.readAll(), signedBefore, error)) {
        error = QStringLiteral("cannot read %1: %2").arg(file.fileName(), error);
        return false;
    }
    // Catches a folder that belongs to another version, for example when --folder names the folder
    // of 1.5 in a recall to 1.4.
    if (signedBefore.version != version) {
        error = QStringLiteral("%1 holds version %2, not %3").arg(versionFolder, signedBefore.version, version);
        return false;
    }
    QVector<ReleaseFile> files;
    if (!release::describeFolder(versionFolder, files, error))
        return false;
    // Equal counts come first, which keeps the index valid in both lists. Entries are then
    // compared by position, so both lists have to be in the same order, and the loop stops at the
    // first difference.
    bool same = files.size() == signedBefore.files.size();
    for (int i = 0; same && i < files.size(); ++i) {
        const ReleaseFile &now = files.at(i);
        const ReleaseFile &then = signedBefore.files.at(i);
        same = now.path == then.path && now.size == then.size && now.sha256 == then.sha256;
    }
    if (!same)
        error = QStringLiteral("the files of %1 are no longer those signed for version %2: not signed again")
                    .arg(versionFolder, version);
    return same;
}

// A copy of a version's folder that is signed anew beside the original, which installations may be fetching.
bool copyVersionFolder(const QString &source, const QString &target, QString &error)
{
    // The walk gives two parallel lists: files holds the names below the target folder, targets
    // the paths to copy from. A failure can leave a partial copy behind; recallWeb makes the copy
    // inside a temporary folder that is removed with it.
    ReleaseWalk walk;
    if (!walkRelease(source, walk)) {
        error = walk.error;
        return false;
    }
    for (int i = 0; i < walk.files.size(); ++i) {
        const QString copy = target + QLatin1Char('/') + walk.files.at(i);
        if (!QDir().mkpath(QFileInfo(copy).absolutePath()) || !QFile::copy(walk.targets.at(i), copy)) {
            error = QStringLiteral("cannot copy %1 to %2").arg(walk.targets.at(i), copy);
            return false;
        }
    }
    return true;
}

QString freeRecallFolderName(const QString &webFolder, const QString &version)
{
    // Takes the first free number from 1 upwards: with 1.4-recall1 present, a recall to 1.4 gets
    // 1.4-recall2. Earlier recall folders are left alone, as installations may still be reading
    // them.
    for (int number = 1;; ++number) {
        const QString name = QStringLiteral("%1-recall%2").arg(version).arg(number);
        if (!QFileInfo::exists(webFolder + QLatin1Char('/') + name))
            return name;
    }
}

// Checks first, then makes the signed copy if one is wanted, and edits update.ini last, so that it
// does not name a folder before that folder is in place. folder is taken by value because a signed
// recall replaces it with the name of the copy.
int recallWeb(const QString &webFolder, const QString &version, QString folder, const SigningRequest &signing)
{
    const QSettings current(webFolder + QLatin1Char('/') + texts::UpdateIni, QSettings::IniFormat);
    const QString source = webFolder + QLatin1Char('/') + folder;
    if (!QFileInfo(source + QLatin1Char('/') + texts::Md5Txt).isFile())
        return fail(QStringLiteral("%1 holds no published release (no %2): give its folder with --folder")
                        .arg(source, texts::Md5Txt));
    // The version already on offer is refused only when no roll-out runs and no signing is wanted.
    // If update.ini offers 1.4 while 1.5 is being rolled out, a recall to 1.4 is what stops 1.5.
    if (current.value(texts::VersionVersionKey).toString() == version && !current.contains(RolloutVersionKey) &&
        !signing.wanted)
        return fail(QStringLiteral("version %1 is the release %2 offers already: nothing to take back")
                        .arg(version, webFolder));
    QString error;
    if (signing.wanted) {
        // Has to come before the copy is signed: the new signature covers whatever the folder
        // holds at that time.
        if (!stillAsSigned(source, version, error))
            return fail(error);
        // Signed anew in a folder of its own, so that no installation fetches a manifest and a signature that
        // belong to different signings.
        const QString name = freeRecallFolderName(webFolder, version);
        // Lies inside the web folder so that the finished copy can be moved into place by a
        // rename. Whatever is still in it when this block is left, also after a failure, is
        // deleted with it.
        QTemporaryDir staging(webFolder + QStringLiteral("/.") + name + QStringLiteral(".publish-XXXXXX"));
        const QString staged = staging.path() + QLatin1Char('/') + name;
        // The conditions run from left to right, so nothing is copied into an invalid folder and
        // nothing is signed after a failed copy. An invalid staging folder sets no error text,
        // which is why an empty one selects the message about the working folder.
        if (!staging.isValid() || !copyVersionFolder(source, staged, error) ||
            !signPublication(staged, webFolder, version, signing, error))
            return fail(error.isEmpty() ? QStringLiteral("cannot create a working folder in %1").arg(webFolder)
                                        : error);
        // The copy appears under its final name complete and signed, and leaves the staging folder
        // before that is deleted.
        if (!QDir().rename(staged, webFolder + QLatin1Char('/') + name))
            return fail(QStringLiteral("cannot move the signed copy to %1/%2").arg(webFolder, name));
        folder = name;
    }
    const bool edited = editVersionFile(
        webFolder, [&](QSettings &settings) { offerToAll(settings, version, folder); }, error);
    if (!edited)
        return fail(error);
    QTextStream(stdout) << "recalled " << webFolder << " to version " << version << " (folder " << folder << ")\n";
    return 0;
}

int recallTcp(const QString &typeFolder, const QString &version, const SigningRequest &signing)
{
    QString versionFolder;
    if (!findTcpVersionFolder(typeFolder, version, versionFolder))
        return 1;
    // As in a web folder, recalling to the version in latest.txt makes sense while a newer one is
    // being rolled out, since it ends that roll-out.
    const bool rolloutRuns = !tcpRollout(typeFolder).version.isEmpty();
    if (firstLineOf(typeFolder + QLatin1Char('/') + LatestFile) == version && !rolloutRuns && !signing.wanted)
        return fail(QStringLiteral("version %1 is the release %2 offers already: nothing to take back")
                        .arg(version, typeFolder));
    QString error;
    // The order matters: the folder's layout and its unchanged content are checked before
    // signPublication puts a new signature on it.
    if (signing.wanted &&
        (!checkTcpReleaseFolder(versionFolder, error) || !stillAsSigned(versionFolder, version, error) ||
         !signPublication(versionFolder, typeFolder, version, signing, error)))
        return fail(error);
    // latest.txt last: update-server loads the type again when it changes, and finds the rest in place.
    if (!saveText(typeFolder + QLatin1Char('/') + rollout::RecallFile, version.toUtf8() + '\n', error) ||
        !removeIfThere(typeFolder + QLatin1Char('/') + rollout::RolloutFile, error) ||
        !saveText(typeFolder + QLatin1Char('/') + LatestFile, version.toUtf8() + '\n', error))
        return fail(error);
    QTextStream(stdout) << "recalled " << typeFolder << " to version " << version << '\n';
    return 0;
}

// Grows or finishes a roll-out but does not start one; the roll-out group must already be in
// update.ini, as writeStagedVersionFile writes it.
int rolloutWeb(const QString &webFolder, const QString &version, int share)
{
    const QSettings current(webFolder + QLatin1Char('/') + texts::UpdateIni, QSettings::IniFormat);
    // A missing key reads as an empty string, so a folder without a roll-out and one that rolls
    // out another version are refused by the same test.
    if (current.value(RolloutVersionKey).toString() != version)
        return fail(QStringLiteral("no roll-out of version %1 runs in %2 (start one with update-publish "
                                   "<release-folder> %1 %2 --share PERCENT)")
                        .arg(version, webFolder));
    const int before = rollout::parseShare(current.value(RolloutShareKey).toString());
    // An equal share passes, so a command can be repeated: with 20 % offered, 20 and 50 are
    // accepted and 10 is refused.
    if (share < before)
        return fail(QStringLiteral("the share of a roll-out only grows (now %1 %); recall to stop it").arg(before));
    // Read ahead of the edit, because at full share the folder name moves to the main keys and the
    // group that held it is removed.
    const QString folder = current.value(RolloutFolderKey).toString();
    QString error;
    const bool edited = editVersionFile(
        webFolder,
        [&](QSettings &settings) {
            // From 20 to 50 just the share changes and the main keys go on naming the earlier
            // release. At 100 the staged version takes over the main keys and the roll-out group
            // goes.
            if (share < rollout::FullShare)
                settings.setValue(RolloutShareKey, share);
            else
                offerToAll(settings, version, folder);
        },
        error);
    return edited ? reportShare(version, share, webFolder) : fail(error);
}

// Starts a roll-out as well as growing or finishing one, unlike its web counterpart, because the
// version folder is already in place and rollout.txt is all that a start has to write.
int rolloutTcp(const QString &typeFolder, const QString &version, int share)
{
    QString versionFolder;
    if (!findTcpVersionFolder(typeFolder, version, versionFolder))
        return 1;
    const QString latest = firstLineOf(typeFolder + QLatin1Char('/') + LatestFile);
    // isNotNewer is false for texts that are no version numbers, so both are tested here too. With
    // 1.4 in latest.txt, 1.4 is refused and 1.5 passes; an empty latest.txt lets any proper
    // version number through. Once a roll-out has finished, repeating the command fails here.
    if (release::versionNumber(version).isNull() || isNotNewer(version, latest) ||
        (release::versionNumber(latest).isNull() && !latest.isEmpty()))
        return fail(QStringLiteral("version %1 is not newer than the latest release %2").arg(version, latest));
    const rollout::StagedRelease running = tcpRollout(typeFolder);
    // One roll-out at a time: rollout.txt holds a single version, and writing another would drop
    // the running one.
    if (!running.version.isEmpty() && running.version != version)
        return fail(QStringLiteral("a roll-out of version %1 runs: finish it (--share 100) or recall first")
                        .arg(running.version));
    if (running.version == version && share < running.share)
        return fail(
            QStringLiteral("the share of a roll-out only grows (now %1 %); recall to stop it").arg(running.share));
    QString error;
    const QString rolloutPath = typeFolder + QLatin1Char('/') + rollout::RolloutFile;
    // recall.txt goes first, since it offers the recalled version to installations on any other
    // one and would work against the roll-out. At full share latest.txt is written before
    // rollout.txt is removed, so the version stays on offer between the two steps.
    const bool written = removeIfThere(typeFolder + QLatin1Char('/') + rollout::RecallFile, error) &&
                         (share < rollout::FullShare
                              ? saveText(rolloutPath, rollout::rolloutLine({version, share}), error)
                              : saveText(typeFolder + QLatin1Char('/') + LatestFile, version.toUtf8() + '\n', error) &&
                                    removeIfThere(rolloutPath, error));
    return written ? reportShare(version, share, typeFolder) : fail(error);
}

// Parses a fleet command's line: the command, <folder> <version> and the command's options (added before).
bool parseFleetCommand(QCommandLineParser &parser, const QStringList &arguments, const QString &versionMeaning,
                       const QString &usage, QString &folder, QString &version)
{
    // The command word is itself a positional argument, which makes three with folder and version:
    // "recall web 1.4" after the program name. value() gives an empty string where at() would need
    // the element to exist.
    parser.addPositionalArgument(arguments.value(1), QStringLiteral("The command."));
    parser.addPositionalArgument(QStringLiteral("folder"), QStringLiteral("The web folder, or FOLDER/<type>."));
    parser.addPositionalArgument(QStringLiteral("version"), versionMeaning);
    parser.addHelpOption();
    // parse() reports a wrong line to us instead of ending the program as process() would, so
    // --help has to be handled here by hand.
    if (!parser.parse(arguments)) {
        fail(parser.errorText() + QStringLiteral(" (see ") + arguments.value(1) + QStringLiteral(" --help)"));
        return false;
    }
    // Comes before the count of arguments, so that "recall --help" works without a folder.
    // showHelp ends the process and does not return.
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 3) {
        fail(QStringLiteral("expected ") + usage);
        return false;
    }
    // The path becomes absolute and loses a trailing slash, so the other functions can append "/"
    // and a name: "web/" seen from /srv becomes /srv/web.
    folder = QDir::cleanPath(QFileInfo(positional.at(1)).absoluteFilePath());
    version = positional.at(2);
    if (!isWebFolder(folder) && !isTcpTypeFolder(folder)) {
        fail(QStringLiteral("%1 is neither a web folder (with update.ini) nor a TCP release folder of one project "
                            "type (with latest.txt)")
                 .arg(folder));
        return false;
    }
    return true;
}

} // namespace

// Options must be added before parseFleetCommand, which parses the line, and the signing request
// can be read only after it.
int runRecallCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Points the installations back to an earlier release that is still published: in a web folder, update.ini\n"
        "names it again; in a TCP release folder of one project type (FOLDER/<type>), latest.txt names it and\n"
        "recall.txt offers it to every installation on another version. A staged roll-out ends at once.\n"
        "Installations that verify signatures take an older version only when it is signed anew: give --sign\n"
        "(the web folder gets a signed copy <version>-recallN; a TCP version folder is signed again in place)."));
    parser.addOption(QCommandLineOption(FolderOption,
                                        QStringLiteral("Web folder only: the version's folder (default: the version)."),
                                        QStringLiteral("NAME")));
    addSigningOptions(parser);
    QString folder;
    QString version;
    if (!parseFleetCommand(parser, arguments, QStringLiteral("The earlier version to go back to."),
                           QStringLiteral("recall <folder> <version> (see recall --help)"), folder, version))
        return 2;
    SigningRequest signing;
    QString error;
    if (!readSigningRequest(parser, version, signing, error))
        return fail(error, 2);
    // Without --folder the version's folder is taken to bear the version as its name. An earlier
    // signed copy, such as 1.4-recall1, has to be named with the option.
    if (isWebFolder(folder))
        return recallWeb(folder, version, parser.isSet(FolderOption) ? parser.value(FolderOption) : version, signing);
    // Refused instead of ignored, so that nobody believes a TCP recall used the folder they named.
    if (parser.isSet(FolderOption))
        return fail(QStringLiteral("--folder names a folder of a web folder; a TCP version's folder is its version"),
                    2);
    return recallTcp(folder, version, signing);
}

int runRolloutCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Offers a release to a share of the installations that grows over time; --share 100 ends the roll-out and\n"
        "offers it to all. Each installation is in or out by a random identity of its own, the same at every\n"
        "check, so a growing share keeps the installations it had. Installations without one (older clients)\n"
        "get the release once the roll-out has ended.\n"
        "Web folder: starts with update-publish <release-folder> <version> <web-folder> --share PERCENT.\n"
        "TCP release folder of one project type (FOLDER/<type>): put and sign FOLDER/<type>/<version>/ as for\n"
        "any release, then this command writes rollout.txt in place of latest.txt."));
    addShareOption(parser);
    QString folder;
    QString version;
    if (!parseFleetCommand(parser, arguments, QStringLiteral("The staged version."),
                           QStringLiteral("rollout <folder> <version> --share PERCENT"), folder, version))
        return 2;
    QString error;
    // readShareOption answers a missing option with the full share, which here would finish the
    // roll-out for everybody. The test turns a missing option into 0 instead.
    const int share = parser.isSet(ShareOption) ? readShareOption(parser, error) : 0;
    // 0 stands for two cases: a missing option leaves error empty and gets the general message, a
    // value that is no valid share has set its own.
    if (share == 0)
        return fail(error.isEmpty() ? QStringLiteral("rollout needs --share PERCENT") : error, 2);
    return isWebFolder(folder) ? rolloutWeb(folder, version, share) : rolloutTcp(folder, version, share);
}

void addShareOption(QCommandLineParser &parser)
{
    parser.addOption(QCommandLineOption(
        ShareOption,
        QStringLiteral(
            "Offer the release to this share (whole percent, 1 to 100) of the installations; update-publish\n"
            "rollout grows it."),
        QStringLiteral("PERCENT")));
}

// Without the option the release goes to all installations. 0 is no share but the sign of a bad
// value, with error set, so callers must test for it before they use the result.
int readShareOption(const QCommandLineParser &parser, QString &error)
{
    if (!parser.isSet(ShareOption))
        return rollout::FullShare;
    const int share = rollout::parseShare(parser.value(ShareOption));
    if (share == 0)
        error =
            QStringLiteral("--share needs a whole percent from 1 to 100, not \"%1\"").arg(parser.value(ShareOption));
    return share;
}

// Builds the version file of a new or repeated roll-out at stagedFile and leaves the published
// update.ini untouched. The main keys are copied unchanged, so they go on naming the earlier
// release, and the roll-out group is added beside them.
bool writeStagedVersionFile(const QString &stagedFile, const QString &webFolder, const QString &version,
                            const QString &folder, int share, QString &error)
{
    const QString published = webFolder + QLatin1Char('/') + texts::UpdateIni;
    if (!QFileInfo(published).isFile()) {
        error = QStringLiteral("a roll-out needs a web folder with a release before it: publish the first one whole");
        return false;
    }
    const QSettings current(published, QSettings::IniFormat);
    const QString running = current.value(RolloutVersionKey).toString();
    // A running roll-out of the same version is let through, and its folder and share are then
    // overwritten with the new values.
    if (!running.isEmpty() && running != version) {
        error = QStringLiteral("a roll-out of version %1 runs: finish it (rollout --share 100) or recall first")
                    .arg(running);
        return false;
    }
    if (isNotNewer(version, current.value(texts::VersionVersionKey).toString())) {
        error = QStringLiteral("version %1 is not newer than the release offered, %2")
                    .arg(version, current.value(texts::VersionVersionKey).toString());
        return false;
    }
    // QFile::copy does not overwrite, so a file left at this path would make the copy fail.
    QFile::remove(stagedFile);
    if (!QFile::copy(published, stagedFile)) {
        error = QStringLiteral("cannot copy %1").arg(published);
        return false;
    }
    // The copy takes over the permissions of the published file. Setting them makes sure that the
    // owner can write the keys below and that others can read the result.
    QFile::setPermissions(stagedFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                          QFileDevice::ReadOther);
    QSettings staged(stagedFile, QSettings::IniFormat);
    staged.setValue(RolloutVersionKey, version);
    staged.setValue(RolloutFolderKey, folder);
    staged.setValue(RolloutShareKey, share);
    // Writes the keys out now, so that status() reports a failed write and the file is complete
    // when the caller gets it.
    staged.sync();
    if (staged.status() != QSettings::NoError) {
        error = QStringLiteral("cannot write %1").arg(stagedFile);
        return false;
    }
    return true;
}
