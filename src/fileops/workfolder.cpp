#include "fileops/workfolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Windows reads a backslash as a separator too, so judge both spellings alike.
QString unifiedSeparators(const QString &value)
{
    return QString(value).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity FileNameCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity FileNameCase = Qt::CaseSensitive;
#endif

} // namespace

bool reachesApplicationFolder(const QString &configuredValue)
{
    // Follow the value from the application folder as the path text will be read: "." stays, ".." climbs.
    // So "../<the folder's own name>" is caught as well as "", "." and "a/..".
    const QStringList appSegments =
        QDir::cleanPath(QCoreApplication::applicationDirPath()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList folder = appSegments;
    const QStringList valueSegments = unifiedSeparators(configuredValue).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : valueSegments) {
        if (segment == QLatin1String("."))
            continue;
        if (segment != QLatin1String(".."))
            folder.append(segment);
        else if (folder.isEmpty())
            return true;
        else
            folder.removeLast();
    }
    // The application folder itself or one above it: the folder's segments begin the application folder's.
    if (folder.size() > appSegments.size())
        return false;
    for (int i = 0; i < folder.size(); ++i) {
        if (folder.at(i).compare(appSegments.at(i), FileNameCase) != 0)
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
