// The signed time of a manifest as the publication counter: every publication into a release folder is signed
// strictly later than each manifest already there, even with a clock that is behind, so that installations can
// take a later signed time for a later decision of the publisher (a recall to an older version among them).
#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace release {

// The latest signed time among the manifests of the version folders below parentFolder
// (parentFolder/*/update/release.txt); none when no manifest there can be read.
std::optional<QDateTime> latestSignedTime(const QString &parentFolder);

// The signed time of the next publication into parentFolder: now to the second, or one second after the
// latest signed time there when now is not later.
QDateTime nextPublicationTime(const QString &parentFolder, const QDateTime &now);

} // namespace release
