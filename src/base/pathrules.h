// Path rules: "/"-separated path text, paths taken from outside, and the rule that keeps work-folder
// removals (and copies back from the backup) away from the installation. A backslash and a drive letter
// count as Windows reads them.
#pragma once

#include <QString>

// The text with "/" appended unless it already ends with "/" ("" gives "/").
QString withTrailingSlash(const QString &path);

// True when a relative path taken from outside (a server, a manifest) stays inside the folder it is
// joined to: not absolute (a drive letter counts), no ".." segment, no backslash tricks.
bool isContainedRelativePath(const QString &path);

// True when a relative path taken from outside names a file inside the folder it is joined to: contained
// (isContainedRelativePath), and its last segment, with a backslash read as a separator too, is neither empty
// (a trailing separator, or nothing at all) nor "." (a folder, not a file).
bool namesContainedFile(const QString &path);

// True when every "/"-separated segment of a release path can be carried to every platform as it is: no
// leading or trailing space and no trailing dot (Windows drops those, and a leading space breaks the signed
// manifest's one-space grammar), no control character, none of < > : " | ? * and no name that Windows
// reserves for a device (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with or without an extension).
bool isPortablePath(const QString &path);

// The first two of the paths that differ only in letter case (one file on Windows), as "a and b"; empty when
// there are none.
QString caseClashIn(const QStringList &paths);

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

// True when a configured [Paths] value names the application folder itself or a folder inside it, and is
// not an absolute path: the work folders the tool may clear and whose content it may apply.
bool staysInApplicationFolder(const QString &configuredValue);

// A configured [Paths] value as a "/"-separated path below the application folder ("../<its own name>/tmp"
// gives "tmp"); empty when the value names the application folder itself, a folder outside it, or is absolute.
QString workFolderBelowApplication(const QString &configuredValue);

// True when an entry path taken from a server names target or lies below it, both relative to the same
// folder. Letter case is ignored, a backslash is a separator, "." and ".." are followed; an entry that is
// absolute or climbs out of the folder counts as naming target too, as nothing safe can be said of it.
bool entryReaches(const QString &entry, const QString &target);

// Removes folder with everything in it, unless its configured value fails isSeparateWorkFolder or the
// folder does not exist. Whatever cannot be deleted stays; nothing is logged.
void removeWorkFolder(const QString &folder, const QString &configuredValue);
