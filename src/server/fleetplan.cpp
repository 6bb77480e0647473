/*
 * Chooses a client's release from the latest one and an optional staged one attached to it.
 * loadStagedRelease fills latest.staged and latest.stagedShare and needs latest.recalled and
 * latest.version set beforehand. offerFor and servedRelease then put the same share question to
 * these fields, one for the answer and one for the files.
 */
#include "server/fleetplan.h"

#include "release/rollout.h"
#include "server/releasecatalogue.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace {

QByteArray firstLine(const QString &path)
{
    // A missing, unreadable or empty file all give an empty line.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readLine(4096).trimmed() : QByteArray();
}

quint64 fileStamp(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // The final | 1 keeps an existing file's stamp from being 0, which is the value for a failed
    // stat.
    const quint64 modified = static_cast<quint64>(info.st_mtim.tv_sec) * 1000000000u + info.st_mtim.tv_nsec;
    return (modified ^ (static_cast<quint64>(info.st_size) << 40) ^ static_cast<quint64>(info.st_ino)) | 1u;
}

} // namespace

bool isRecalledRelease(const QString &typeFolder, const QString &version)
{
    // Without a recall file the line is empty, so an empty version must not count as a match.
    return !version.isEmpty() && QString::fromUtf8(firstLine(typeFolder + rollout::RecallFile)) == version;
}

quint64 planStamp(const QString &typeFolder)
{
    // The factor keeps the two files apart: stamps 5 and 3 give 158, but 3 and 5 give 98.
    return fileStamp(typeFolder + rollout::RecallFile) * 31u + fileStamp(typeFolder + rollout::RolloutFile);
}

bool loadStagedRelease(const QString &root, int projectType, LoadedRelease &latest, QString &error)
{
    const QString path = root + QString::number(projectType) + QLatin1Char('/') + rollout::RolloutFile;
    // A recall stops a roll-out at once, however the files came to be there.
    if (!QFileInfo::exists(path) || latest.recalled)
        return true;
    rollout::StagedRelease plan;
    if (!rollout::parseRolloutLine(firstLine(path), plan)) {
        error = QStringLiteral("%1 is not \"<version> <share 1 to 99>\"").arg(path);
        return false;
    }
    if (!isNewerVersion(plan.version, latest.version)) {
        error = QStringLiteral("%1 stages version %2, which is not newer than the latest release %3")
                    .arg(path, plan.version, latest.version);
        return false;
    }
    // Loaded apart and attached only when complete, so a failure leaves latest unchanged.
    auto staged = std::make_shared<LoadedRelease>();
    if (!loadReleaseOf(root, projectType, plan.version, *staged, error)) {
        error = QStringLiteral("the roll-out of %1 refused: %2").arg(path, error);
        return false;
    }
    latest.staged = std::move(staged);
    latest.stagedShare = plan.share;
    return true;
}

// The returned pointer refers to latest or to the staged release it holds, so latest must outlive
// the offer.
Offer offerFor(const LoadedRelease &latest, const QString &clientVersion, const QByteArray &identity)
{
    const LoadedRelease *staged = latest.staged.get();
    // With 1.2 latest and 1.3 staged, a client on 1.1 inside the share gets 1.3, and one on 1.3
    // gets no update. A client on 1.4 falls through to the rules for the latest.
    if (staged && rollout::isInShare(identity, staged->version, latest.stagedShare)) {
        if (clientVersion == staged->version)
            return {staged, false};
        if (isNewerVersion(staged->version, clientVersion))
            return {staged, true};
    }
    // Tested before the recall, or clients already on the recalled release would be offered it
    // again.
    if (clientVersion == latest.version)
        return {&latest, false};
    return {&latest, latest.recalled || isNewerVersion(latest.version, clientVersion)};
}

const LoadedRelease &servedRelease(const LoadedRelease &latest, const QByteArray &identity)
{
    const LoadedRelease *staged = latest.staged.get();
    return staged && rollout::isInShare(identity, staged->version, latest.stagedShare) ? *staged : latest;
}

QString planNote(const LoadedRelease &latest)
{
    if (latest.recalled)
        return QStringLiteral("release %1 of project type %2 recalled to: offered to every other version")
            .arg(latest.version)
            .arg(latest.projectType);
    if (latest.staged)
        return QStringLiteral("release %1 of project type %2 staged for %3 % of the installations beside %4")
            .arg(latest.staged->version)
            .arg(latest.projectType)
            .arg(latest.stagedShare)
            .arg(latest.version);
    return QString();
}
