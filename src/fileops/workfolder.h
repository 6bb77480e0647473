// The rule that keeps work-folder removals (and copies back from the backup) away from the installation.
#pragma once

#include <QString>

// True when the application folder followed by this configured [Paths] value is the application folder
// itself or a folder above it: "", ".", "./", "..", "a/..", "/", "../<its own name>" (the value is
// appended to the application folder, then "." and ".." are followed).
bool reachesApplicationFolder(const QString &configuredValue);

// True when a configured [Paths] value names a folder of its own that may be deleted: not one that
// reaches the application folder, and not an absolute path, which was meant as a folder elsewhere.
bool isSeparateWorkFolder(const QString &configuredValue);

// Removes folder with everything in it, unless its configured value fails isSeparateWorkFolder or the
// folder does not exist. Whatever cannot be deleted stays; nothing is logged.
void removeWorkFolder(const QString &folder, const QString &configuredValue);
