#include "fileops/applysession.h"

#include "base/folderlisting.h"
#include "base/logging.h"
#include "base/pathrules.h"
#include "config/constants.h"
#include "fileops/copywalk.h"
#include "fileops/downloadguard.h"
#include "fileops/droppedfiles.h"
#include "fileops/durablefile.h"
#include "fileops/failurereason.h"
#include "fileops/faultinjection.h"
#include "fileops/relaunch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStorageInfo>

#include <algorithm>
#include <system_error>
#include <thread>

namespace {

class Planner
{
public:
    explicit Planner(const WorkFolders &folders) : app(folders.application), backup(folders.backup) {}

    // A file that the replace step writes at destination from source (empty: a version record that
    // some step may write).
    void file(const QString &source, const QString &destination)
    {
        parents(destination);
        const QString relative = destination.mid(app.size());
        if (seen.contains(relative))
            return;
        seen.insert(relative);
        // A symbolic link is replaced as a file is, and saved as a link: no bytes of what it points at.
        const fileops::EntryKind installed = fileops::entryKind(destination);
        if (installed == fileops::EntryKind::File || installed == fileops::EntryKind::Link) {
            plan.replaced.append(relative);
            written(backup + relative, installed == fileops::EntryKind::File ? QFileInfo(destination).size() : 0);
        } else if (installed == fileops::EntryKind::Missing) {
            plan.created.append(relative);
        } else if (QFileInfo(destination).isDir()) {
            // A folder that becomes a file: it goes first when the removals empty it (emptiedFolders).
            foldersInTheWay.append(relative);
        }
        if (!source.isEmpty())
            written(destination, QFileInfo(source).size());
    }

    // A file that is only saved (system.cfg, update.exe): no step of ours writes it, a helper may.
    void saved(const QString &destination)
    {
        const QString relative = destination.mid(app.size());
        if (seen.contains(relative) || !QFileInfo(destination).isFile())
            return;
        seen.insert(relative);
        plan.replaced.append(relative);
        written(backup + relative, QFileInfo(destination).size());
    }

    // A file of the installed release that the new one no longer holds: saved, then removed.
    void dropped(const QString &relative)
    {
        if (seen.contains(relative) || seen.contains(withTrailingSlash(relative)))
            return;
        const QString path = app + relative;
        if (!fileops::isFileOrLink(path) || liesBehindLink(relative))
            return;
        seen.insert(relative);
        removal(relative);
    }

    void tree(const QString &source, const QString &destination)
    {
        folder(destination);
        const QFileInfoList entries = listFolder(source, ListingOrder::ByName);
        for (const QFileInfo &entry : entries) {
            const QString to = destination + QLatin1Char('/') + entry.fileName();
            if (entry.isDir())
                tree(entry.absoluteFilePath(), to);
            else
                file(entry.absoluteFilePath(), to);
        }
    }

    fileops::ApplyPlan plan;

    // Once every file is planned: the folders the removals leave empty, among them those where the download puts
    // a file.
    void emptiedFolders()
    {
        QStringList candidates = foldersInTheWay;
        for (const QString &relative : qAsConst(plan.removed)) {
            for (QString folder = relative.section(QLatin1Char('/'), 0, -2); !folder.isEmpty();
                 folder = folder.section(QLatin1Char('/'), 0, -2))
                candidates.append(folder);
        }
        candidates.removeDuplicates();
        // Deepest first, so that a folder is judged after everything below it.
        std::sort(candidates.begin(), candidates.end(), [](const QString &a, const QString &b) {
            const int depthA = a.count(QLatin1Char('/'));
            const int depthB = b.count(QLatin1Char('/'));
            return depthA != depthB ? depthA > depthB : a < b;
        });
        const QSet<QString> removedFiles(plan.removed.cbegin(), plan.removed.cend());
        QSet<QString> emptied;
        for (const QString &folder : qAsConst(candidates)) {
            // The download writes into it: it stays.
            if (seen.contains(folder + QLatin1Char('/')))
                continue;
            // Hidden and system entries count too: a folder holding anything of the user's stays.
            const QFileInfoList entries =
                QDir(app + folder)
                    .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
            const bool empty = std::all_of(entries.cbegin(), entries.cend(), [&](const QFileInfo &entry) {
                const QString relative = folder + QLatin1Char('/') + entry.fileName();
                return removedFiles.contains(relative) || emptied.contains(relative);
            });
            if (empty) {
                emptied.insert(folder);
                plan.removedFolders.append(folder + QLatin1Char('/'));
            }
        }
        // A folder that holds anything else stays, and the copy of the file fails on it.
        for (const QString &folder : qAsConst(foldersInTheWay)) {
            if (emptied.contains(folder))
                plan.created.append(folder);
        }
    }

    // Folders (relative, no "/" at the end) that stand where the download puts a file.
    QStringList foldersInTheWay;
    // The dropped files the apply may remove; set before the walk.
    QSet<QString> droppedFiles;

private:
    // A file or link of the installation that the apply removes: in replaced too, so that every rollback (an
    // older tool's recovery among them) puts it back from the backup.
    void removal(const QString &relative)
    {
        const QString path = app + relative;
        plan.replaced.append(relative);
        plan.removed.append(relative);
        written(backup + relative, fileops::entryKind(path) == fileops::EntryKind::File ? QFileInfo(path).size() : 0);
    }

    // Whether a folder on the way to relative is a link (a junction on Windows): what lies behind it may be
    // outside the application folder, and nothing there is removed.
    bool liesBehindLink(const QString &relative) const
    {
        for (QString folder = relative.section(QLatin1Char('/'), 0, -2); !folder.isEmpty();
             folder = folder.section(QLatin1Char('/'), 0, -2)) {
            const QFileInfo info(app + folder);
            if (info.isSymbolicLink() || info.isJunction())
                return true;
        }
        return false;
    }

    // A file (or a link to anything but a folder) where the download needs a folder, which the installed release
    // listed and the new one does not: it becomes a folder. Any other stays, and the copy fails on it.
    bool isDroppedFileInTheWay(const QString &folderPath) const
    {
        return fileops::isFileOrLink(folderPath) && !QFileInfo(folderPath).isDir() &&
               droppedFiles.contains(folderPath.mid(app.size())) && !liesBehindLink(folderPath.mid(app.size()));
    }

    // Plans the removal of such a file before the folder is made; whether there was one.
    bool removedInTheWay(const QString &folderPath)
    {
        if (!isDroppedFileInTheWay(folderPath))
            return false;
        const QString relative = folderPath.mid(app.size());
        seen.insert(relative);
        removal(relative);
        return true;
    }

    void written(const QString &file, qint64 bytes)
    {
        const QString folder = QFileInfo(file).absolutePath();
        plan.bytesByFolder[folder] += bytes;
        plan.entriesByFolder[folder] += 1;
    }

    void folder(const QString &path)
    {
        parents(path);
        const QString relative = withTrailingSlash(path.mid(app.size()));
        if (seen.contains(relative))
            return;
        seen.insert(relative);
        if (!QFileInfo::exists(path) || removedInTheWay(path)) {
            plan.created.append(relative);
            plan.entriesByFolder[QFileInfo(path).absolutePath()] += 1;
        }
    }

    // Every missing folder between the application folder and path, from the top down.
    void parents(const QString &path)
    {
        QStringList missing;
        QString parent = QFileInfo(path).absolutePath();
        while (parent.size() > app.size() - 1 && !seen.contains(withTrailingSlash(parent.mid(app.size()))) &&
               (!QFileInfo::exists(parent) || isDroppedFileInTheWay(parent))) {
            missing.prepend(parent);
            parent = QFileInfo(parent).absolutePath();
        }
        for (const QString &folderPath : missing) {
            const QString relative = withTrailingSlash(folderPath.mid(app.size()));
            seen.insert(relative);
            removedInTheWay(folderPath);
            plan.created.append(relative);
            plan.entriesByFolder[QFileInfo(folderPath).absolutePath()] += 1;
        }
    }

    QString app;
    QString backup;
    QSet<QString> seen;
};

// Up to this many written files are synced one by one; more at once with the whole file system (one
// journal commit instead of one each). One by one leaves what else is waiting to be written alone, such as
// the download, which is deleted before it ever has to reach the disk.
constexpr int SyncOneByOneUpTo = 16;

// The download is still unwritten in the page cache when the apply begins, and the backup's sync of the
// whole file system writes it out after the walk. Started when the apply begins, that write goes on while
// the walk copies. Only a head start: the sync after the walk still waits for everything.
class EarlyWriteOut
{
public:
    ~EarlyWriteOut() { wait(); }

    void start(const QString &folder)
    {
        wait();
        try {
            worker = std::thread([folder] { fileops::syncFileSystemOf(folder); });
        } catch (const std::system_error &) {
            // No thread: the sync after the walk does it all.
        }
    }

    void wait()
    {
        if (worker.joinable())
            worker.join();
    }

private:
    std::thread worker;
};

EarlyWriteOut &earlyWriteOut()
{
    static EarlyWriteOut instance;
    return instance;
}

// Makes the files durable, by one sync of the file system that holds folder where that is the cheaper way
// (or always, when the caller also needs what else it did there durable) and the system offers it. false
// with the system's reason.
bool makeDurable(const QStringList &files, const QString &folder, QString &reason, bool wholeFileSystemAnyway = false)
{
    if (fileops::syncsWholeFileSystems() && (wholeFileSystemAnyway || files.size() > SyncOneByOneUpTo))
        return fileops::syncFileSystemOf(folder, &reason);
    for (const QString &file : files) {
        if (fileops::entryKind(file) != fileops::EntryKind::Missing && !fileops::syncFileAndFolder(file, &reason))
            return false;
    }
    return true;
}

// Inodes beyond the planned entries: the journal's staged copy and the version records' temporary files.
constexpr qint64 InodeMargin = 16;

// What the apply writes, by disk: bytes against what the disk has left above the download's own reserve,
// and new files and folders against its free inodes where it has a fixed number of them (ext4, a tmpfs).
bool hasRoomFor(const fileops::ApplyPlan &plan, QString &errorText)
{
    struct Needs
    {
        QString folder; // an existing folder on the disk
        qint64 bytes = 0;
        qint64 entries = 0;
    };
    QMap<QString, Needs> byDisk;
    auto add = [&byDisk](QString folder, qint64 bytes, qint64 entries) {
        while (!QFileInfo::exists(folder) && folder.size() > 1)
            folder = QFileInfo(folder).absolutePath();
        const QStorageInfo disk(folder);
        if (!disk.isValid() || disk.bytesTotal() <= 0)
            return;
        Needs &needs = byDisk[disk.rootPath()];
        needs.folder = folder;
        needs.bytes += bytes;
        needs.entries += entries;
    };
    for (auto it = plan.bytesByFolder.constBegin(); it != plan.bytesByFolder.constEnd(); ++it)
        add(it.key(), it.value(), 0);
    for (auto it = plan.entriesByFolder.constBegin(); it != plan.entriesByFolder.constEnd(); ++it)
        add(it.key(), 0, it.value());
    for (auto it = byDisk.constBegin(); it != byDisk.constEnd(); ++it) {
        const QStorageInfo disk(it->folder);
        const qint64 neededBytes = it->bytes + fileops::freeSpaceReserve(disk.bytesTotal());
        if (disk.bytesAvailable() < neededBytes) {
            errorText = QStringLiteral("Not enough free space to apply the update: %1 bytes needed (with the reserve), "
                                       "%2 available on %3")
                            .arg(neededBytes)
                            .arg(disk.bytesAvailable())
                            .arg(it.key());
            logError(errorText);
            return false;
        }
        const qint64 freeInodes = fileops::freeInodesOf(it->folder);
        const qint64 neededInodes = it->entries + InodeMargin;
        if (freeInodes >= 0 && freeInodes < neededInodes) {
            errorText = QStringLiteral("Not enough free inodes to apply the update: %1 files and folders to make (with "
                                       "the margin), %2 inodes free on %3")
                            .arg(neededInodes)
                            .arg(freeInodes)
                            .arg(it.key());
            logError(errorText);
            return false;
        }
    }
    return true;
}

QString joined(const QStringList &list)
{
    return list.isEmpty() ? QStringLiteral("nothing") : list.join(QStringLiteral(", "));
}

} // namespace

namespace fileops {

ApplyPlan planApply(const WorkFolders &folders, const QStringList &dropped)
{
    Planner planner(folders);
    const QString app = folders.application;
    QStringList removable;
    for (const QString &relative : dropped) {
        if (mayRemoveDroppedFile(folders, relative))
            removable.append(relative);
        else
            logDebug(QStringLiteral("Not removed, one of the tool's own files: ") + relative);
    }
    planner.droppedFiles = QSet<QString>(removable.cbegin(), removable.cend());
    if (!folders.downloadIsInstallation() && QDir(folders.temporary).exists()) {
        const QFileInfoList entries = listFolder(folders.temporary, ListingOrder::ByNameIgnoreCase);
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            if (name == texts::UpdateExe)
                continue;
            const QString destination =
                name == texts::UpdateIni ? app + texts::UpdateFolder + texts::UpdateIni : app + name;
            if (entry.isDir())
                planner.tree(entry.absoluteFilePath(), destination);
            else if (entry.isFile())
                planner.file(entry.absoluteFilePath(), destination);
        }
    }
    // The version records: promoted from the fetched copies, written after the replace.
    planner.file(app + texts::UpdateFolder + texts::UpdateTmpIni, app + texts::UpdateFolder + texts::UpdateIni);
    planner.file(app + texts::UpdateFolder + texts::Md5TmpTxt, app + texts::Md5Txt);
    planner.saved(app + QString::fromLatin1(names::SystemCfg));
    // The update helper puts a new update.exe in place; undoing the update puts the old one back.
    if (holdsNewUpdateExe(folders))
        planner.saved(app + texts::UpdateExe);
    for (const QString &relative : qAsConst(removable))
        planner.dropped(relative);
    planner.emptiedFolders();
    return planner.plan;
}

bool beginApply(const WorkFolders &folders, const QString &fromVersion, const QString &toVersion, ApplyJournal &journal,
                QString &errorText, const QStringList &dropped)
{
    // The journal's own folder, so that it is no folder the update creates.
    QDir().mkpath(folders.application + texts::UpdateFolder);
    const ApplyPlan plan = planApply(folders, dropped);

    if (!hasRoomFor(plan, errorText))
        return false;

    journal = ApplyJournal();
    journal.folders = folders;
    journal.fromVersion = fromVersion;
    journal.toVersion = toVersion;
    journal.replaced = plan.replaced;
    journal.created = plan.created;
    journal.removed = plan.removed;
    journal.removedFolders = plan.removedFolders;
    if (!journal.save(&errorText))
        return false;
    if (plan.replaced.size() > SyncOneByOneUpTo && syncsWholeFileSystems())
        earlyWriteOut().start(folders.temporary);
    return true;
}

bool completeBackup(ApplyJournal &journal)
{
    const WorkFolders &folders = journal.folders;
    for (const QString &relative : qAsConst(journal.replaced)) {
        const QString backup = folders.backup + relative;
        // Most were saved by the walk of the download just now.
        if (isFileOrLink(backup))
            continue;
        if (!backupFile(folders.application + relative, backup))
            return false;
        if (!isFileOrLink(backup)) {
            logError(QStringLiteral("The backup of a file the update replaces is missing: ") + backup);
            return false;
        }
    }
    earlyWriteOut().wait();
    QStringList written;
    for (const QString &relative : qAsConst(journal.replaced))
        written.append(folders.backup + relative);
    QString reason;
    if (!makeDurable(written, folders.backup, reason)) {
        logError(withReason(QStringLiteral("Cannot make the backup durable: ") + folders.backup, reason));
        return false;
    }
    applyStepDone();
    return journal.moveTo(ApplyJournal::State::Replacing);
}

bool removeDroppedEntries(const ApplyJournal &journal)
{
    const QString app = journal.folders.application;
    for (const QString &relative : journal.removed) {
        const QString path = app + relative;
        if (!isFileOrLink(path))
            continue;
        QString error;
        if (!retryWhileLocked(path, error, [&] { return removeFileEntry(path, error); })) {
            logError(withReason(QStringLiteral("无法删除现有文件:") + path, error));
            return false;
        }
        applyStepDone();
        logInfo(QStringLiteral("删除新版本不再包含的文件:") + path);
    }
    for (const QString &relative : journal.removedFolders) {
        const QString path = app + relative.chopped(1);
        if (!QFileInfo(path).isDir())
            continue;
        // Something put there meanwhile, or a folder a program works in (Windows): it stays, and where the
        // download puts a file the copy fails and the update is rolled back.
        if (!QDir().rmdir(path)) {
            logWarn(QStringLiteral("The folder stays, it is not empty or is in use: ") + path);
            continue;
        }
        applyStepDone();
    }
    return true;
}

bool finishReplace(ApplyJournal &journal, ApplyJournal::State next)
{
    waitForReplacedFiles();
    QStringList written;
    for (const QStringList *list : {&journal.replaced, &journal.created}) {
        // A created folder with its entry in the folder above, as a file with its own.
        for (const QString &relative : *list) {
            // Only saved: the update helper puts the new one in place, and the running one cannot even be
            // opened for writing on Windows.
            if (relative == texts::UpdateExe)
                continue;
            const QString path = journal.folders.application + relative;
            written.append(path.endsWith(QLatin1Char('/')) ? path.chopped(1) : path);
        }
    }
    // A removal is durable with the folder that no longer names it.
    QSet<QString> folders;
    for (const QStringList *list : {&journal.removed, &journal.removedFolders}) {
        for (const QString &relative : *list) {
            QString folder = QFileInfo(journal.folders.application + relative).absolutePath();
            if (relative.endsWith(QLatin1Char('/')))
                folder = QFileInfo(folder).absolutePath();
            while (!QFileInfo(folder).isDir() && folder.size() >= journal.folders.application.size())
                folder = QFileInfo(folder).absolutePath();
            if (!folders.contains(folder)) {
                folders.insert(folder);
                written.append(folder);
            }
        }
    }
    QString reason;
    if (!makeDurable(written, journal.folders.application, reason)) {
        logError(
            withReason(QStringLiteral("Cannot make the new files durable: ") + journal.folders.application, reason));
        return false;
    }
    applyStepDone();
    return journal.moveTo(next);
}

void finishCleanUp(const ApplyJournal &journal)
{
    removeWorkFolder(journal.folders.backup, journal.folders.backupValue);
    applyStepDone();
    removeWorkFolder(journal.folders.temporary, journal.folders.temporaryValue);
    applyStepDone();
    ApplyJournal::remove(journal.folders.application);
}

bool rollbackApply(const ApplyJournal &journal, QString &errorText, QStringList *restored)
{
    const WorkFolders &folders = journal.folders;
    const QString app = folders.application;
    QStringList missing;
    QStringList failed;
    QStringList putBack;
    // First what the update took, so that a disk it filled has room again for putting the saved files back:
    // a file staged beside its place when the run was cut off, and what the update created, files first, then
    // its folders from the deepest, once empty.
    for (const QStringList *list : {&journal.replaced, &journal.created}) {
        for (const QString &relative : *list) {
            // A staged link to nothing is there too.
            const QString staged = stagedPathFor(app + relative);
            if (entryKind(staged) != EntryKind::Missing)
                QFile::remove(staged);
        }
    }
    for (auto it = journal.created.crbegin(); it != journal.created.crend(); ++it) {
        const QString path = app + *it;
        QFile created(path);
        if (it->endsWith(QLatin1Char('/')))
            QDir().rmdir(path);
        else if (QFileInfo(path).isFile() && !created.remove())
            failed.append(withReason(*it, created.errorString()));
    }
    // Before replacing, no installed file has been touched: there is nothing to put back.
    if (journal.state != ApplyJournal::State::BackingUp) {
        // The folders the removals emptied, from the top, also those no saved file brings back.
        for (auto it = journal.removedFolders.crbegin(); it != journal.removedFolders.crend(); ++it) {
            QString error;
            if (!QFileInfo(app + *it).isDir() && !makeFolder(app + *it, error))
                failed.append(withReason(*it, error));
        }
        for (const QString &relative : journal.replaced) {
            const QString backup = folders.backup + relative;
            const QString installed = app + relative;
            if (!isFileOrLink(backup)) {
                missing.append(relative);
                continue;
            }
            // A saved link is put back as the link it was, in the place of the file the replace wrote there.
            if (holdSameEntry(backup, installed))
                continue;
            QDir().mkpath(QFileInfo(installed).absolutePath());
            QString error;
            if (putInPlace(backup, installed, error, true)) {
                putBack.append(installed);
                if (restored)
                    restored->append(relative);
                logInfo(QStringLiteral("回退文件成功:") + backup + QStringLiteral("->") + installed);
            } else {
                failed.append(withReason(relative, error));
            }
        }
    }
    if (!missing.isEmpty() || !failed.isEmpty()) {
        errorText = QStringLiteral("The update could not be undone: backups missing: %1; not restored: %2")
                        .arg(joined(missing), joined(failed));
        logError(errorText);
        return false;
    }
    waitForReplacedFiles();
    // The removals too, where the whole file system can be synced.
    QString reason;
    if (!makeDurable(putBack, app, reason, true)) {
        errorText = withReason(QStringLiteral("Cannot make the restored files durable: ") + app, reason);
        logError(errorText);
        return false;
    }
    finishCleanUp(journal);
    return true;
}

bool recoverInterruptedApply(const QString &applicationFolder, bool helperRole)
{
    const std::optional<ApplyJournal> found = ApplyJournal::load(applicationFolder);
    if (!found)
        return false;
    const ApplyJournal &journal = *found;
    const QString what = QStringLiteral("An update from %1 to %2 was cut off in state %3")
                             .arg(journal.fromVersion, journal.toVersion, ApplyJournal::stateName(journal.state));
    switch (journal.state) {
    case ApplyJournal::State::Replaced:
    case ApplyJournal::State::Done:
        finishCleanUp(journal);
        logWarn(what + QStringLiteral(": the new files were in place; finished the clean-up"));
        return true;
    case ApplyJournal::State::Helper:
        if (helperRole)
            return false;
        break;
    case ApplyJournal::State::BackingUp:
    case ApplyJournal::State::Replacing:
        break;
    }
    QString errorText;
    QStringList restored;
    if (!rollbackApply(journal, errorText, &restored)) {
        logError(what + QStringLiteral(": ") + errorText);
        return true;
    }
    logWarn(what + QStringLiteral(": rolled back; restored ") + joined(restored) + QStringLiteral("; removed ") +
            joined(journal.state == ApplyJournal::State::BackingUp ? QStringList() : journal.created));
    return true;
}

} // namespace fileops
