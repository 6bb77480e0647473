#include "fileops/workfolder.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Windows reads a backslash as a separator too, so judge both spellings alike.
QString unifiedSeparators(const QString &value)
{
    return QString(value).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

} // namespace

bool reachesApplicationFolder(const QString &configuredValue)
{
    QString relative = unifiedSeparators(configuredValue);
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    // After folding "." and "x/..", a value that leaves nothing but ".." segments stays at the
    // application folder or climbs above it.
    const QStringList segments = QDir::cleanPath(relative).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (segment != QLatin1String("..") && segment != QLatin1String("."))
            return false;
    }
    return true;
}

bool isSeparateWorkFolder(const QString &configuredValue)
{
    const QString unified = unifiedSeparators(configuredValue);
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (unified.startsWith(QLatin1Char('/')) || drive.match(unified).hasMatch())
        return false;
    return !reachesApplicationFolder(configuredValue);
}

void removeWorkFolder(const QString &folder, const QString &configuredValue)
{
    if (!isSeparateWorkFolder(configuredValue))
        return;
    QDir dir(folder);
    if (!dir.exists())
        return;
    dir.removeRecursively();
}
