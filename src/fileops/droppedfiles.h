// The files a release drops: those the installed release listed and the new one no longer holds, and which of
// them an apply may remove.
#pragma once

#include "base/workfolders.h"
#include "manifest/manifest.h"

#include <QString>
#include <QStringList>

namespace fileops {

// The paths of installedRelease that newRelease no longer holds, in path order. Both list paths relative to the
// application folder ("plugins/a/x.dat"). On Windows letter case does not tell two files apart, so a file whose
// name only changed case is not dropped there.
QStringList droppedFiles(const QStringList &installedRelease, const QStringList &newRelease);

// The paths a manifest lists, without their leading "/".
QStringList listedPaths(const Manifest &manifest);

// Whether an installed md5.txt is what a release listed: the one an apply installs is a server's, which the check
// never takes with an entry for the check's own files, while one generated from the application folder lists
// those files (and everything else the folder holds).
bool isReleaseListing(const WorkFolders &folders, const Manifest &installed);

// Empty when every path of a list that a server sent may be joined to the application folder (relative, no ".."
// or "." segment, no backslash, no empty segment); else the refusal text naming the first that may not.
QString refusedDroppedPath(const QStringList &paths);

// Whether the apply may remove this dropped file: a path that refusedDroppedPath takes, and none of the tool's
// own: update.exe, system.cfg, md5.txt, anything below update/, the host program, the update helper, the work
// folders and the log folder (and the log when it lies in the application folder itself).
bool mayRemoveDroppedFile(const WorkFolders &folders, const QString &path);

} // namespace fileops
