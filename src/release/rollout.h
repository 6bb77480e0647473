// Staged roll-outs: which installations a release is offered to while only a share of the fleet gets it. Each
// installation draws a stable random identity at its first run; a release's bucket of an identity is fixed, so a
// growing share keeps the installations it had, and each release picks a first share of its own.
#pragma once

#include <QByteArray>
#include <QString>

namespace rollout {

// The identity's size in bytes: what the TCP version request's reserved bytes carry.
constexpr int IdentitySize = 16;
// Shares are whole percents from 1 to 99 while a roll-out runs; 100 ends it.
constexpr int FullShare = 100;
constexpr int BucketCount = 10000;

// The web folder's update.ini names a staged release in this group (Version, Folder, Share) beside [Version], which
// stays on the release before, for the installations outside the share and for clients that know no roll-out.
inline const QString RolloutGroup = QStringLiteral("Rollout");
// Beside latest.txt in a TCP release folder of one project type: "<version> <share>", the staged release.
inline const QString RolloutFile = QStringLiteral("rollout.txt");
// Beside latest.txt: "<version>"; while it names the version latest.txt names, that release is offered to every
// installation on another version, older or newer.
inline const QString RecallFile = QStringLiteral("recall.txt");

struct StagedRelease
{
    QString version;
    int share = 0;
};

// The first line of rollout.txt; false unless it is "<version> <share>": a plain version number and a share
// from 1 to 99.
bool parseRolloutLine(const QByteArray &line, StagedRelease &staged);
QByteArray rolloutLine(const StagedRelease &staged);

// The identity's bucket for a release: a number from 0 to BucketCount - 1, from SHA-256(identity, version).
int bucketOf(const QByteArray &identity, const QString &version);

// Whether an installation with this identity is inside a share (percent) of the release's roll-out. An empty
// identity (an installation that sends none) is never inside a share below 100.
bool isInShare(const QByteArray &identity, const QString &version, int sharePercent);

// A share as the publisher writes it: a whole percent from 1 to 100; 0 for any other text.
int parseShare(const QString &text);

} // namespace rollout
