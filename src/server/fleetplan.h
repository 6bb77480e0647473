// What the publisher decided for the fleet of one project type beside latest.txt: a recall (recall.txt) and a
// staged roll-out (rollout.txt, release/rollout.h); and which release a client is offered under that plan.
#pragma once

#include <QByteArray>
#include <QString>

#include <QtGlobal>

struct LoadedRelease;

// Whether recall.txt of the type folder (ending in "/") names version.
bool isRecalledRelease(const QString &typeFolder, const QString &version);

// Changes of recall.txt and rollout.txt, folded into one number, so that a change of either loads the type again.
quint64 planStamp(const QString &typeFolder);

// Loads the release that rollout.txt stages beside the latest one into latest.staged. True without a roll-out;
// false with the reason when rollout.txt is not "<version> <share>" or names no newer usable release.
bool loadStagedRelease(const QString &root, int projectType, LoadedRelease &latest, QString &error);

struct Offer
{
    const LoadedRelease *release = nullptr; // the release the answer speaks of
    bool update = false;                    // whether the client is to get it
};

// The release for a client of clientVersion with identity (empty: the client sends none). Inside the share of a
// roll-out, the staged release when it is newer than the client's; otherwise the latest when it is newer, or,
// while the latest is recalled, whenever the client is on another version.
Offer offerFor(const LoadedRelease &latest, const QString &clientVersion, const QByteArray &identity);

// The release whose files a client with identity is served: the staged one inside the roll-out's share, which is
// the only release such a client is offered an update to, otherwise the latest.
const LoadedRelease &servedRelease(const LoadedRelease &latest, const QByteArray &identity);

// One line for the server's log about the plan of a loaded release ("release 1.3 of project type 1 staged for 10 %
// of the installations beside 1.2"); empty without one.
QString planNote(const LoadedRelease &latest);
