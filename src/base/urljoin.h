// Joining the parts of a download URL.
#pragma once

#include <QString>

// folder and path with exactly one "/" between them, whatever slashes either brings: an object store takes
// "a//b" for another key than "a/b".
QString joinUrl(const QString &folder, const QString &path);
