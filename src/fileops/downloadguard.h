// What an update may not bring and how much room its download may take: entries that name the tool's work
// folders or work files, the free space kept on the temporary folder's disk, the size of a file without a length.
#pragma once

#include "base/workfolders.h"

#include <QString>
#include <QStringList>

namespace fileops {

// Empty when an update may bring every one of these entries (paths relative to the application folder, as
// the server names them); otherwise the refusal text, which names the first entry that is absolute or holds a
// ".." segment, or that lies in or names [Paths] Temp, Backup or Log, or one of the files the check itself
// writes below "update/", or the outcome record of the last run there.
QString refusedWorkEntry(const WorkFolders &folders, const QStringList &entries);

// Bytes a download may not leave less than free on its disk: 256 MiB, or 1 % of the disk when that is more.
qint64 freeSpaceReserve(qint64 diskBytes);

// Watches the free space of one folder's disk while a download writes there. Cheap enough for every block:
// it looks at the disk only when what was written since the last look could have reached the reserve, and
// at least every 64 MiB.
class DiskSpaceGuard
{
public:
    explicit DiskSpaceGuard(const QString &folder = QString());

    void setFolder(const QString &folder);
    // True when bytes more may be written and the disk still keeps its reserve; false once it would not.
    bool allows(qint64 bytes);
    // The refusal text for the file being written.
    QString refusalText(const QString &path) const;

private:
    QString folder;
    qint64 margin = -1; // bytes that may still be written before the disk must be looked at again
    qint64 reserve = 0;
    qint64 available = 0;
};

} // namespace fileops
