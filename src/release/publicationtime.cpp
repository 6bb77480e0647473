/*
 * Scans the version folders for the latest signed time and steps past it where the clock has not.
 */
#include "release/publicationtime.h"

#include "release/releasemanifest.h"

#include <QDir>
#include <QFile>

namespace release {

std::optional<QDateTime> latestSignedTime(const QString &parentFolder)
{
    std::optional<QDateTime> latest;
    const QDir parent(parentFolder);
    for (const QString &name : parent.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(parent.filePath(name) + QLatin1Char('/') + ManifestPath);
        if (!file.open(QIODevice::ReadOnly) || file.size() > MaxManifestBytes)
            continue;
        ReleaseManifest manifest;
        QString ignored;
        if (parseManifest(file.readAll(), manifest, ignored) && (!latest || manifest.signedAt > *latest))
            latest = manifest.signedAt;
    }
    return latest;
}

QDateTime nextPublicationTime(const QString &parentFolder, const QDateTime &now)
{
    // Manifests keep whole seconds, so the fraction goes before the comparison: 12:00:05.9 would
    // pass as later than 12:00:05, yet be written as the same time.
    const QDateTime second = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
    const std::optional<QDateTime> latest = latestSignedTime(parentFolder);
    // A latest time of 12:00:05 turns 11:00:00 into 12:00:06.
    return latest && second <= *latest ? latest->addSecs(1) : second;
}

} // namespace release
