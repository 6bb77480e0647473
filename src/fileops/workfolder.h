// The rule that keeps work-folder removals (and copies back from the backup) away from the installation.
#pragma once

#include <QString>

// True when the application folder followed by this configured [Paths] value is the application folder
// itself or a folder above it: "", ".", "./", "..", "a/..", "/", "../<its own name>" (the value is
// appended to the application folder, then "." and ".." are followed).
bool reachesApplicationFolder(const QString &configuredValue);

// True when the application folder followed by this configured [Paths] value is a folder below the
// application folder ("work/tmp", "../<its own name>/tmp"), not the folder itself, one above it or one
// beside it ("../other").
bool liesInsideApplicationFolder(const QString &configuredValue);

// True when a configured [Paths] value names a folder of its own that may be deleted: one that lies
// inside the application folder, and not an absolute path, which was meant as a folder elsewhere.
bool isSeparateWorkFolder(const QString &configuredValue);

// True when folderValue names a separate work folder (isSeparateWorkFolder) and configuredValue leads to
// that folder or into it, both followed from the application folder.
bool liesWithin(const QString &configuredValue, const QString &folderValue);

// Removes folder with everything in it, unless its configured value fails isSeparateWorkFolder or the
// folder does not exist. Whatever cannot be deleted stays; nothing is logged.
void removeWorkFolder(const QString &folder, const QString &configuredValue);
