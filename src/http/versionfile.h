// The version file update.ini as the HTTP channel reads it: [Version] Folder names the server folder of the
// release, [Version] Version its version.
#pragma once

#include <QString>

struct VersionFile
{
    QString folder;
    QString version;
};

// Both entries of the file at path; empty texts for what is missing or unreadable.
VersionFile readVersionFile(const QString &path);

// A server's version file is usable only when it names both a folder and a version.
bool isUsableVersionFile(const VersionFile &file);

// The release a server's version file stages for a share of the installations: [Rollout] Version, Folder and
// Share (whole percent 1 to 99). Clients that know no roll-out read [Version] only, which names the release before.
struct StagedVersion
{
    VersionFile release;
    int share = 0; // 0: the file stages nothing usable
};
StagedVersion readStagedVersion(const QString &path);
