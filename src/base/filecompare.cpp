/*
 * Compares sizes first, so files of unequal length are never read, then contents up to the first
 * difference.
 */
#include "base/filecompare.h"

#include <QByteArray>
#include <QFile>

bool haveSameContent(const QString &first, const QString &second)
{
    QFile a(first);
    QFile b(second);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.size() != b.size())
        return false;
    constexpr qint64 ChunkSize = 1 << 20;
    while (!a.atEnd()) {
        const QByteArray chunk = a.read(ChunkSize);
        // An empty read before the end is a failure.
        if (chunk.isEmpty() || chunk != b.read(ChunkSize))
            return false;
    }
    return true;
}
