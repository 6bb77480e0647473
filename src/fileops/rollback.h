// Putting the backup of this update back into the installation.
#pragma once

#include "base/workfolders.h"

#include <QString>

class CFileOperationManager;

namespace fileops {

// Copies the backup back over the application folder through manager, then removes both work folders.
// On a failed copy errorText takes the manager's failure text.
bool rollbackFiles(const WorkFolders &folders, CFileOperationManager &manager, QString &errorText);

} // namespace fileops
