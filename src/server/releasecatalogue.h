// What the server knows of its release folder, worked out once when a release is loaded or changes: the files
// of the latest release of each project type, and the version reply for every client version it can meet, so
// that answering a client never touches the disk except to stream a file.
//
// Release folder layout:
//   <root>/<type>/latest.txt      the version text of the latest release of project type 1..6 (first line)
//   <root>/<type>/<version>/...   the files of that version, at their paths in the installation
// Older versions may stay beside the latest one: a client whose version is still there gets only the files
// whose content differs (and always the signed release manifest, update/release.txt and its .sig).
#pragma once

#include "protocol/protocol.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QVersionNumber>

#include <array>
#include <memory>

struct ServedFile
{
    FileItem item;
    QByteArray localPath;  // the file (a link's target) to open, in the file system's encoding
    QByteArray nameFields; // the 160 bytes of path and name fields that open every file-data packet
    qint64 size = 0;
};

// latest.txt as last seen: a change of any of these means the release is loaded again.
struct LatestStamp
{
    bool present = false;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    quint64 inode = 0;
    quint64 plan = 0; // recall.txt and rollout.txt (server/fleetplan.h)

    bool operator==(const LatestStamp &other) const
    {
        return present == other.present && size == other.size && modifiedNs == other.modifiedNs &&
               inode == other.inode && plan == other.plan;
    }
    bool operator!=(const LatestStamp &other) const { return !(*this == other); }
};

struct LoadedRelease
{
    int projectType = 0;
    QString version;
    QString folder; // with a trailing "/"
    QVector<ServedFile> files;
    QHash<QString, int> byKey;               // "path/name" (or "name") -> index into files
    QByteArray upToDateReply;                // payload: no update, the server's version
    QByteArray fullReply;                    // payload: every file
    QHash<QString, QByteArray> replyForKept; // client version -> payload listing what differs from it
    QHash<QString, int> countForKept;
    QStringList skippedFolderLinks;
    QStringList skippedSpecialFiles; // FIFOs, sockets, devices: never served
    // recall.txt names this release: it goes to every client on another version, newer ones too.
    bool recalled = false;
    // The release rollout.txt stages beside this one, offered to stagedShare percent of the installations.
    std::shared_ptr<const LoadedRelease> staged;
    int stagedShare = 0;
    // Client version -> the file-data payload of the list of files its version folder holds and this release
    // does not (protocol.h, DroppedListFolder), for every other version folder kept beside it.
    QHash<QString, QByteArray> droppedListForKept;
};

// One immutable picture of the release folder; a change makes a new one, readers keep theirs while they use it.
struct ReleaseCatalogue
{
    QString root; // with a trailing "/"
    std::array<std::shared_ptr<const LoadedRelease>, 6> releases;
    std::array<LatestStamp, 6> stamps;

    const LoadedRelease *release(int projectType) const
    {
        return projectType >= 1 && projectType <= 6 ? releases[static_cast<size_t>(projectType - 1)].get() : nullptr;
    }
};

// True when a client of version clientVersion should get the release of version latestVersion: only when
// the latest is newer, compared as version numbers. A text that is not a plain version number (say "beta")
// counts as older than any version, so such a client is brought to the latest; two equal texts never update.
bool isNewerVersion(const QString &latestVersion, const QString &clientVersion);

LatestStamp stampLatest(const QString &root, int projectType);

// Loads the latest release of a project type, with the staged one of a roll-out: false with a reason that names
// the file, the folder or the link at fault. The work (listing, link checks, comparing with each kept older
// version, or with every kept version while the release is recalled) happens here.
bool loadRelease(const QString &root, int projectType, LoadedRelease &release, QString &error);

// Loads one version of a project type's releases, as loadRelease loads the latest.
bool loadReleaseOf(const QString &root, int projectType, const QString &version, LoadedRelease &release,
                   QString &error);

// Loads every project type's release; problems gets one line per type folder present but unusable, and
// notes gets the folder links and the FIFOs, sockets and devices left out.
std::shared_ptr<ReleaseCatalogue> loadCatalogue(const QString &root, QStringList &problems, QStringList &notes);

// The project types whose latest.txt changed since the catalogue was made.
QVector<int> changedTypes(const ReleaseCatalogue &catalogue);
