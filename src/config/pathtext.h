// Small helpers for paths that are built as plain "/"-separated text.
#pragma once

#include <QString>

// The text with "/" appended unless it already ends with "/" ("" gives "/").
QString withTrailingSlash(const QString &path);

// True when a relative path taken from outside (a server, a manifest) stays inside the folder it is
// joined to: not absolute (a drive letter counts), no ".." segment, no backslash tricks.
bool isContainedRelativePath(const QString &path);
