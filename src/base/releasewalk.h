// The walk over a release folder that both update-server and update-publish hand out: every file below the
// folder, hidden entries left out. Links are judged, never followed blindly: a link to a folder is not
// entered (a loop such as "ln -s . l1" would never end, a link to "../.." would publish what lies outside),
// and a link to a file counts only when that file lies inside the release folder.
#pragma once

#include <QString>
#include <QStringList>

struct ReleaseWalk
{
    // Paths relative to the release folder with "/" between folders, in name order within each folder.
    QStringList files;
    // The same files' real paths: the link's target for a file link, the path itself otherwise.
    QStringList targets;
    // Links to folders that were not entered, relative to the release folder.
    QStringList skippedFolderLinks;
    // Entries that are neither files, folders nor links (FIFOs, sockets, devices): nothing to hand out.
    QStringList skippedSpecialFiles;
    // Why the walk failed: a link that points out of the release or nowhere, or a folder that cannot be read.
    QString error;
};

// False with out.error when the release may not be handed out as it stands.
bool walkRelease(const QString &releaseFolder, ReleaseWalk &out);
