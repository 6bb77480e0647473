// The table of links inside a release folder that both update-server and update-publish are tested with:
// links to folders are never entered, a link to a file counts only when the file lies inside the release.
#pragma once

#include <QString>
#include <QStringList>

// Columns: link (path of the link below the release folder), target (the link's text), refused (the release
// is refused, the error naming the link), extra (files served beyond the release's real ones).
void addReleaseLinkRows();

// The release's real files, relative to the release folder, and their contents.
QStringList releaseLinkBaseFiles();
QByteArray releaseLinkContent(const QString &relative);

// Writes the real files into releaseFolder, the file "secret.txt" beside it, and the row's link.
bool writeReleaseWithLink(const QString &releaseFolder, const QString &link, const QString &target);
