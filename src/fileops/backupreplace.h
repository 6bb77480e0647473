// Applying a download to the installation: the backup of what it replaces, then the replacement.
#pragma once

#include "base/workfolders.h"

#include <QStringList>

namespace fileops {

// Saves every installed file that the download replaces into the backup folder, then the special files.
bool backupFiles(const WorkFolders &folders);

// Copies the downloaded tree over the installation ("update.ini" into "update/", "update.exe" left for the
// update helper), then promotes the fetched version file and manifest.
bool replaceFiles(const WorkFolders &folders);

// Saves "update/update.ini" and "md5.txt" of the installation, keeping a backup that exists already.
bool backupSpecialFiles(const WorkFolders &folders);

// Puts "update/updateTmp.ini" and "update/md5Tmp.txt" in the place of the installed version file and manifest.
bool replaceSpecialFiles(const WorkFolders &folders);

// The names of the download's top-level entries other than "update.exe", in name order ignoring case.
QStringList listTempEntries(const WorkFolders &folders);

} // namespace fileops
