// One apply of a download under its journal: planning what it replaces and creates, the free-space check,
// the durable hand-over between the steps, the rollback that undoes it wholly, and the recovery at start.
#pragma once

#include "base/workfolders.h"
#include "fileops/applyjournal.h"

#include <QMap>
#include <QString>
#include <QStringList>

namespace fileops {

struct ApplyPlan
{
    QStringList replaced; // installed files written over, relative to the application folder
    QStringList created;  // files and folders ("/" at the end) that do not exist yet, parents first
    // Files of the installation the apply removes (each in replaced as well): the dropped files and those that
    // stand where the download puts a folder.
    QStringList removed;
    // Folders ("/" at the end) that hold nothing once the removed files are gone, deepest first; they go too.
    QStringList removedFolders;
    // Bytes the apply writes below each folder: the backups below the backup folder, the new copies beside
    // the files they replace.
    QMap<QString, qint64> bytesByFolder;
    // Files and folders the apply makes below each folder, which take an inode each.
    QMap<QString, qint64> entriesByFolder;
};

// What the backup and replace steps of this download will touch, with the version records (system.cfg,
// "update/update.ini", "md5.txt") and, for a self-update, "update.exe". dropped: the files of the installed
// release that the new one no longer holds (droppedfiles.h), relative to the application folder; those the
// apply may not remove (mayRemoveDroppedFile) stay.
ApplyPlan planApply(const WorkFolders &folders, const QStringList &dropped = QStringList());

// Plans the apply, refuses it when what it writes would leave less than the download's reserve free on
// any disk it writes to, and writes the journal in state backing-up. false, with errorText set and
// nothing touched, when the apply must not start.
bool beginApply(const WorkFolders &folders, const QString &fromVersion, const QString &toVersion, ApplyJournal &journal,
                QString &errorText, const QStringList &dropped = QStringList());

// After the backup, before the download is copied: removes the journal's removed files, then the folders they
// leave empty. false, with the system's reason logged, when a file cannot be removed (on Windows one that a
// program holds); a folder that stays is no failure unless the download puts a file there.
bool removeDroppedEntries(const ApplyJournal &journal);

// After the backup step: saves what the walk of the download does not save (system.cfg, update.exe),
// checks that every planned backup is there, makes the backup durable and moves the journal to replacing.
bool completeBackup(ApplyJournal &journal);

// After the replace step: makes the new files durable and moves the journal to next (replaced or helper).
bool finishReplace(ApplyJournal &journal, ApplyJournal::State next);

// Removes both work folders of the journal, then the journal.
void finishCleanUp(const ApplyJournal &journal);

// Undoes the apply of journal: puts every saved file back, removes what it created (and staged files,
// and the folders it created once empty), then removes the work folders and the journal. false, with the
// journal kept and errorText naming the files, when a saved file is missing or cannot be put back.
// restored lists the files put back.
bool rollbackApply(const ApplyJournal &journal, QString &errorText, QStringList *restored = nullptr);

// At every start, before the start-up clearing: finishes or undoes an apply that was cut off, logging at
// warning level what it did. A journal in state helper is left to the helper-role run (helperRole).
// true when the installation or its settings may have changed.
bool recoverInterruptedApply(const QString &applicationFolder, bool helperRole);

} // namespace fileops
