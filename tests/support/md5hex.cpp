/*
 * Hashes the bytes in one call; empty input has a digest too.
 */
#include "support/md5hex.h"

#include <QCryptographicHash>

QString md5Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}
