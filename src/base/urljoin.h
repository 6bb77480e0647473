// Joining the parts of a download URL.
#pragma once

#include <QString>

// folder and path with exactly one "/" between them, whatever slashes either brings: an object store takes
// "a//b" for another key than "a/b".
QString joinUrl(const QString &folder, const QString &path);

// text with the "user:password@" of every address in it left out, for a text that is logged, shown or stored:
// "下载http://u:p@host/a失败" -> "下载http://host/a失败".
QString withoutCredentials(QString text);
