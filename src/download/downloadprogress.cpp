/*
 * Turns a byte count into short text in the largest 1024-based unit it reaches, up to GB.
 */
#include "download/downloadprogress.h"

QString formatSize(qint64 bytes)
{
    constexpr qint64 KiB = 1024;
    constexpr qint64 MiB = 1048576;
    constexpr qint64 GiB = 1073741824;
    if (bytes >= GiB)
        return QStringLiteral("%1 GB").arg(static_cast<double>(bytes) / GiB, 0, 'f', 2);
    if (bytes >= MiB)
        return QStringLiteral("%1 MB").arg(static_cast<double>(bytes) / MiB, 0, 'f', 2);
    if (bytes < KiB)
        return QStringLiteral("%1 B").arg(bytes);
    // The unit is chosen before rounding, so 1048575 bytes give "1024.00 KB".
    return QStringLiteral("%1 KB").arg(static_cast<double>(bytes) / KiB, 0, 'f', 2);
}
