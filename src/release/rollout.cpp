/*
 * Hashes identity and version into a bucket and admits it when it lies below the share's limit, so
 * the same question gets the same answer with nothing stored per installation; the staged
 * release's line is parsed and written here too.
 */
#include "release/rollout.h"

#include "release/releasemanifest.h"

#include <QCryptographicHash>
#include <QList>
#include <QtEndian>

namespace rollout {

int bucketOf(const QByteArray &identity, const QString &version)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(identity);
    hash.addData(version.toUtf8());
    const QByteArray digest = hash.result();
    // 64 bits of a uniform digest: the bias of the modulo is far below anything a share can show.
    return static_cast<int>(qFromBigEndian<quint64>(digest.constData()) % BucketCount);
}

bool isInShare(const QByteArray &identity, const QString &version, int sharePercent)
{
    // Comes before the identity check, so a full share also admits an installation that sends no
    // identity.
    if (sharePercent >= FullShare)
        return true;
    if (identity.size() != IdentitySize || sharePercent <= 0)
        return false;
    // Each percent is 100 buckets: 25 admits 0 to 2499, and 30 adds 2500 to 2999.
    return bucketOf(identity, version) < sharePercent * (BucketCount / FullShare);
}

int parseShare(const QString &text)
{
    bool number = false;
    const int share = text.trimmed().toInt(&number, 10);
    return number && share >= 1 && share <= FullShare ? share : 0;
}

bool parseRolloutLine(const QByteArray &line, StagedRelease &staged)
{
    const QList<QByteArray> fields = line.trimmed().split(' ');
    if (fields.size() != 2 || fields.at(0).isEmpty())
        return false;
    // Filled before the check, so a false return can leave rejected values in staged.
    staged.version = QString::fromUtf8(fields.at(0));
    staged.share = parseShare(QString::fromLatin1(fields.at(1)));
    return release::isListableVersion(staged.version) && staged.share > 0 && staged.share < FullShare;
}

QByteArray rolloutLine(const StagedRelease &staged)
{
    return staged.version.toUtf8() + ' ' + QByteArray::number(staged.share) + '\n';
}

} // namespace rollout
