/*
 * Works on the text of a path alone and never asks the disk, so the paths need not exist.
 */
#include "config/pathtext.h"

#include <QRegularExpression>
#include <QStringList>

QString withTrailingSlash(const QString &path)
{
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

bool isContainedRelativePath(const QString &path)
{
    // Windows reads a backslash as a separator too, so judge both spellings alike.
    const QString unified = QString(path).replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (unified.startsWith(QLatin1Char('/')))
        return false;
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (drive.match(unified).hasMatch())
        return false;
    const QStringList segments = unified.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        // Whole segments are compared: "a..b/c" passes, while "a/../b" is refused although it
        // would resolve inside the folder.
        if (segment == QLatin1String(".."))
            return false;
    }
    return true;
}
