// Removing the work folders once they have served, and the executable a self-update leaves behind.
#pragma once

#include "base/workfolders.h"

namespace fileops {

// Each removes its folder with everything in it, unless its configured value names no separate work folder.
void removeBackupFolder(const WorkFolders &folders);
void removeTempFolder(const WorkFolders &folders);

// Deletes the version file and manifest that an HTTP check fetched ("update/updateTmp.ini", "update/md5Tmp.txt"),
// so that no later run takes them for its own. True when neither is left.
bool removeFetchedCopies(const WorkFolders &folders);

// Deletes "UpdateTmp/<updateExe>" of the application folder (ending in "/"), where the update helper parks
// the replaced executable.
void removeLeftoverUpdateExe(const QString &applicationFolder, const QString &updateExe);

// Removes the copies that update-helper makes beside update.exe ("update.exe.new" staged, "update.exe.old"
// kept) when a cut-off run of it left them: the journal's backup, not these, is what an undo puts back.
void removeSelfUpdateCopies(const QString &applicationFolder);

} // namespace fileops
