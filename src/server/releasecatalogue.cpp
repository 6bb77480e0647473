/*
 * Turns the release folder into lookup tables and finished reply payloads, so that a request later
 * costs little more than a hash lookup. loadCatalogue goes through project types 1 to 6; for each,
 * loadRelease reads latest.txt, loadReleaseOf walks the version folder and builds the replies, and
 * loadStagedRelease then adds the staged release. Within loadReleaseOf the files and their index
 * come first, because the replies built afterwards refer to files by index. stampLatest and
 * changedTypes are the cheap side: comparing stamps tells which types need loading again.
 */
#include "server/releasecatalogue.h"

#include "base/filecompare.h"
#include "base/releasewalk.h"
#include "release/patchlist.h"
#include "server/fleetplan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

#include <cstring>

namespace {

const QString LatestFileName = QStringLiteral("latest.txt");
// Listed in every version reply of a release that has them, even when a kept older version holds the same
// bytes: the client checks every download against them.
const QStringList AlwaysListed = {QStringLiteral("update/release.txt"), QStringLiteral("update/release.txt.sig")};

// A version names a folder and travels in a 32-byte text field.
bool isUsableVersion(const QString &version)
{
    // The text is appended to a type folder's path, so separators and dot names would lead out of
    // that folder. Its length is counted in UTF-8 bytes, not characters, and must stay below the
    // field width: 31 bytes pass, 32 do not.
    return !version.isEmpty() && version != QLatin1String(".") && version != QLatin1String("..") &&
           !version.contains(QLatin1Char('/')) && !version.contains(QLatin1Char('\\')) &&
           version.toUtf8().size() < VersionFieldWidth;
}

bool plainVersion(const QString &text, QVersionNumber &number)
{
    int suffix = 0;
    // suffix receives the index where the number ends. "1.2.3" gives 5, the whole text, and is
    // accepted; "1.2-rc" gives 3 of 6 and is not.
    number = QVersionNumber::fromString(text, &suffix);
    return !number.isNull() && suffix == text.size();
}

// The size of a regular file that is not a link, or -1.
qint64 plainFileSize(const QByteArray &path)
{
    // lstat describes a link itself, so a link fails the regular-file test. The -1 can never equal
    // a real size, which makes the caller treat a missing or linked file as different.
    struct stat info;
    if (::lstat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return static_cast<qint64>(info.st_size);
}

// The order of indexes becomes the order of the items in the payload. Each index must be valid in
// release.files, so the files have to be filled in before this is called.
QByteArray replyListing(const LoadedRelease &release, const QVector<int> &indexes)
{
    QVector<FileItem> items;
    items.reserve(indexes.size());
    for (const int index : indexes)
        items.append(release.files.at(index).item);
    return makeVersionReply(true, release.version, release.projectType, items);
}

// The signed manifest first: a client that verifies fetches it before anything else.
QVector<int> manifestFirst(const LoadedRelease &release, QVector<int> indexes)
{
    // Reorders without adding anything: with the manifest at 7 and its signature at 8, the indexes
    // 0, 7, 8, 9 come out as 7, 8, 0, 9. A manifest file that the release lacks, or that indexes
    // does not hold, is passed over.
    QVector<int> ordered;
    for (const QString &relative : AlwaysListed) {
        const int index = release.byKey.value(relative, -1);
        if (index >= 0 && indexes.contains(index))
            ordered.append(index);
    }
    for (const int index : qAsConst(indexes)) {
        if (!ordered.contains(index))
            ordered.append(index);
    }
    return ordered;
}

// For every other version folder beside the release, older or newer (a release may also be taken back): what
// that version holds and the release does not. A folder that cannot be walked gets no list, so its clients
// remove nothing.
void listDroppedFiles(const QString &typeFolder, const QStringList &releaseFiles, LoadedRelease &release)
{
    const QSet<QString> held(releaseFiles.cbegin(), releaseFiles.cend());
    const QStringList siblings = QDir(typeFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &kept : siblings) {
        // The release itself, names no client could send as its version, and linked folders get no
        // list.
        if (kept == release.version || !isUsableVersion(kept) || QFileInfo(typeFolder + kept).isSymLink())
            continue;
        ReleaseWalk keptWalk;
        if (!walkRelease(typeFolder + kept + QLatin1Char('/'), keptWalk))
            continue;
        QStringList dropped;
        for (const QString &path : qAsConst(keptWalk.files)) {
            if (!held.contains(path))
                dropped.append(path);
        }
        // The list is packed as a complete file-data payload, a single block marked as the last.
        // It is stored even when nothing was dropped, because a missing entry is answered with an
        // error.
        const FileItem item = droppedListItem(kept);
        const QByteArray list = makeDroppedList(dropped);
        release.droppedListForKept.insert(kept, makeFileData(item, static_cast<quint32>(list.size()), list, true));
    }
}

} // namespace

bool isNewerVersion(const QString &latestVersion, const QString &clientVersion)
{
    if (latestVersion == clientVersion)
        return false;
    QVersionNumber latest;
    QVersionNumber client;
    if (!plainVersion(latestVersion, latest))
        return true; // no order to go by: any other version gets the latest, as the release folder says
    if (!plainVersion(clientVersion, client))
        return true;
    // Normalizing drops trailing zeros, so 1.2.0 and 1.2 count as the same version; without it the
    // longer one would be newer. Segments compare as numbers, so 1.10 is newer than 1.9.
    return QVersionNumber::compare(latest.normalized(), client.normalized()) > 0;
}

LatestStamp stampLatest(const QString &root, int projectType)
{
    LatestStamp stamp;
    // Taken before the early return below, so that a change of the plan is noticed even while
    // latest.txt is missing.
    stamp.plan = planStamp(root + QString::number(projectType) + QLatin1Char('/'));
    const QByteArray path = QFile::encodeName(root + QString::number(projectType) + QLatin1Char('/') + LatestFileName);
    struct stat info;
    // stat follows links: when latest.txt is a link, the stamp describes its target. On failure
    // present stays false and size stays -1.
    if (::stat(path.constData(), &info) != 0)
        return stamp;
    stamp.present = true;
    stamp.size = static_cast<qint64>(info.st_size);
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. Two writes within
    // the same second can thus still differ, and the inode below shows a file replaced by
    // renaming.
    stamp.modifiedNs = static_cast<qint64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.inode = static_cast<quint64>(info.st_ino);
    return stamp;
}

bool loadRelease(const QString &root, int projectType, LoadedRelease &release, QString &error)
{
    release = LoadedRelease();
    const QString typeFolder = root + QString::number(projectType) + QLatin1Char('/');
    QFile latest(typeFolder + LatestFileName);
    if (!latest.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("no release for project type %1: cannot read %2: %3")
                    .arg(projectType)
                    .arg(latest.fileName(), latest.errorString());
        return false;
    }
    // Only the first line counts, and trimming takes off its line end: "1.4.2\r\n" becomes
    // "1.4.2".
    const QString version = QString::fromUtf8(latest.readLine()).trimmed();
    latest.close();
    if (!isUsableVersion(version)) {
        error = QStringLiteral("%1 does not name a usable version (\"%2\")").arg(latest.fileName(), version);
        return false;
    }
    // The staged release is loaded only once the latest one is in place, and a failure of either
    // fails the whole load.
    return loadReleaseOf(root, projectType, version, release, error) &&
           loadStagedRelease(root, projectType, release, error);
}

bool loadReleaseOf(const QString &root, int projectType, const QString &version, LoadedRelease &release, QString &error)
{
    release = LoadedRelease();
    const QString typeFolder = root + QString::number(projectType) + QLatin1Char('/');
    const QString folder = typeFolder + version + QLatin1Char('/');
    const QFileInfo folderInfo(folder);
    // The link test needs the path without its trailing slash: with the slash, the path names the
    // folder behind the link instead of the link.
    if (!folderInfo.isDir() || QFileInfo(typeFolder + version).isSymLink()) {
        error = QStringLiteral("version folder of project type %1 missing: %2").arg(projectType).arg(folder);
        return false;
    }

    ReleaseWalk walk;
    if (!walkRelease(folder, walk)) {
        error =
            QStringLiteral("release %1 of project type %2 refused: %3").arg(version).arg(projectType).arg(walk.error);
        return false;
    }
    release.projectType = projectType;
    release.version = version;
    release.folder = folder;
    // Has to be known before the kept versions are compared below, since it decides whether newer
    // ones are included.
    release.recalled = isRecalledRelease(typeFolder, version);
    release.skippedFolderLinks = walk.skippedFolderLinks;
    release.skippedSpecialFiles = walk.skippedSpecialFiles;
    release.files.reserve(walk.files.size());
    // Each pass appends exactly one file or gives up the release, so release.files, walk.files and
    // walk.targets share one index. The loops further down depend on that.
    for (int i = 0; i < walk.files.size(); ++i) {
        const QString &relative = walk.files.at(i);
        ServedFile file;
        file.item = fileItemOf(relative);
        // A name cut to fit its field would be fetched under another name: refuse the release instead.
        if (!fitsFileFields(relative)) {
            error = QStringLiteral("release %1 of project type %2 refused: path too long for the protocol: %3")
                        .arg(version)
                        .arg(projectType)
                        .arg(relative);
            return false;
        }
        file.localPath = QFile::encodeName(walk.targets.at(i));
        // Used for comparing with kept versions. Streaming takes the size afresh from the opened
        // file.
        file.size = QFileInfo(walk.targets.at(i)).size();
        // A header made with zero sizes is cut down to its name fields, which are the same for
        // every block of the file. writeBlockHeader copies them and fills in the rest.
        file.nameFields = makeFileDataHeader(file.item, 0, 0, false).left(PathFieldWidth + NameFieldWidth);
        release.byKey.insert(relative, release.files.size());
        release.files.append(file);
    }

    QVector<int> all;
    // Patch files stay in files and byKey, so a client can request them by name, but no version
    // reply lists them.
    for (int i = 0; i < release.files.size(); ++i) {
        if (!patches::isPatchFile(walk.files.at(i)))
            all.append(i);
    }
    release.upToDateReply = makeVersionReply(false, version, projectType, {});
    release.fullReply = replyListing(release, manifestFirst(release, all));

    // Each kept older version: the files that differ from it, worked out now rather than per request.
    const QStringList siblings = QDir(typeFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &kept : siblings) {
        // Normally only older versions are compared: beside release 1.4, a kept 1.3 gets a reply
        // and a kept 1.5 does not. While the release is recalled, 1.5 gets one too.
        if (kept == version || !isUsableVersion(kept) || !(release.recalled || isNewerVersion(version, kept)) ||
            QFileInfo(typeFolder + kept).isSymLink())
            continue;
        const QString keptFolder = typeFolder + kept + QLatin1Char('/');
        QVector<int> differing;
        for (const int i : qAsConst(all)) {
            const ServedFile &file = release.files.at(i);
            const QString relative = walk.files.at(i);
            const QByteArray keptPath = QFile::encodeName(keptFolder + relative);
            // The tests run from cheap to costly: contents are read only when the sizes agree. A
            // file the kept version lacks has size -1 and so counts as different.
            const bool same = !AlwaysListed.contains(relative) && plainFileSize(keptPath) == file.size &&
                              haveSameContent(walk.targets.at(i), keptFolder + relative);
            if (!same)
                differing.append(i);
        }
        // versionAnswer looks for this entry by the client's version text. A version without one
        // gets fullReply.
        release.replyForKept.insert(kept, replyListing(release, manifestFirst(release, differing)));
        release.countForKept.insert(kept, differing.size());
    }
    // Gets all walked files, patch files included, so that a file the release still holds is never
    // listed as dropped.
    listDroppedFiles(typeFolder, walk.files, release);
    return true;
}

std::shared_ptr<ReleaseCatalogue> loadCatalogue(const QString &root, QStringList &problems, QStringList &notes)
{
    auto catalogue = std::make_shared<ReleaseCatalogue>();
    catalogue->root = root;
    for (int type = 1; type <= 6; ++type) {
        // Type 1 sits in slot 0. The stamp is taken before loading, so a latest.txt that changes
        // meanwhile differs from it and is found by changedTypes. It is also kept for a type
        // without a folder, so that a release appearing later is noticed.
        catalogue->stamps[static_cast<size_t>(type - 1)] = stampLatest(root, type);
        // A type without a folder is no problem to report: a server need not serve all six.
        if (!QFileInfo::exists(root + QString::number(type)))
            continue;
        auto release = std::make_shared<LoadedRelease>();
        QString error;
        if (!loadRelease(root, type, *release, error)) {
            // The slot stays null, and requests for this type are answered with an error packet.
            problems.append(error);
            continue;
        }
        for (const QString &link : qAsConst(release->skippedFolderLinks))
            notes.append(QStringLiteral("release %1 of project type %2: folder link %3 not followed")
                             .arg(release->version)
                             .arg(type)
                             .arg(QDir::toNativeSeparators(release->folder + link)));
        for (const QString &special : qAsConst(release->skippedSpecialFiles))
            notes.append(QStringLiteral("release %1 of project type %2: %3 is a FIFO, socket or device, not a file: "
                                        "not served")
                             .arg(release->version)
                             .arg(type)
                             .arg(QDir::toNativeSeparators(release->folder + special)));
        if (!planNote(*release).isEmpty())
            notes.append(planNote(*release));
        catalogue->releases[static_cast<size_t>(type - 1)] = std::move(release);
    }
    return catalogue;
}

QVector<int> changedTypes(const ReleaseCatalogue &catalogue)
{
    QVector<int> changed;
    for (int type = 1; type <= 6; ++type) {
        // Any difference counts, not just a later time, so putting an older latest.txt back is a
        // change as well.
        if (stampLatest(catalogue.root, type) != catalogue.stamps[static_cast<size_t>(type - 1)])
            changed.append(type);
    }
    return changed;
}
