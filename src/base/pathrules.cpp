/*
 * Judges path texts by their segments, mostly without touching the disk. Configured folder values
 * are appended to the application folder's segments, their dots are resolved, and the result is
 * compared with that folder to tell whether it is the same, above, below or elsewhere. Removal of
 * a work folder depends on that verdict. Other checks cover relative paths in lists: containment,
 * names that Windows would refuse, and names differing only in case.
 */
#include "base/pathrules.h"

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Windows reads a backslash as a separator too, so judge both spellings alike.
QString unifiedSeparators(const QString &value)
{
    return QString(value).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

bool isAbsoluteText(const QString &unified)
{
    // A drive letter alone is enough, so "C:data" counts as absolute as well as "C:/data".
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    return unified.startsWith(QLatin1Char('/')) || drive.match(unified).hasMatch();
}

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity FileNameCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity FileNameCase = Qt::CaseSensitive;
#endif

// Where the application folder followed by the value leads, as the path text will be read: "." stays,
// ".." climbs (never above the root).
QStringList reachedSegments(const QStringList &appSegments, const QString &configuredValue)
{
    QStringList folder = appSegments;
    // Empty parts are skipped, so "a//b/" gives a and b, and a leading slash vanishes: callers
    // that must refuse absolute values check for them first.
    const QStringList valueSegments = unifiedSeparators(configuredValue).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : valueSegments) {
        if (segment == QLatin1String("."))
            continue;
        if (segment != QLatin1String(".."))
            folder.append(segment);
        else if (!folder.isEmpty())
            folder.removeLast();
    }
    return folder;
}

// True when the segments of prefix begin those of text.
bool beginsWith(const QStringList &text, const QStringList &prefix)
{
    // An empty prefix, the root, begins every path.
    if (prefix.size() > text.size())
        return false;
    for (int i = 0; i < prefix.size(); ++i) {
        if (prefix.at(i).compare(text.at(i), FileNameCase) != 0)
            return false;
    }
    return true;
}

QStringList applicationSegments()
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

} // namespace

QString withTrailingSlash(const QString &path)
{
    // An empty path becomes "/", the root, not the current folder.
    return path.endsWith(QLatin1Char('/')) ? path : path + QLatin1Char('/');
}

bool isContainedRelativePath(const QString &path)
{
    const QString unified = unifiedSeparators(path);
    if (isAbsoluteText(unified))
        return false;
    const QStringList segments = unified.split(QLatin1Char('/'));
    // Refuses ".." wherever it stands, so "a/../b" fails although it would stay inside. An empty
    // path passes.
    for (const QString &segment : segments) {
        if (segment == QLatin1String(".."))
            return false;
    }
    return true;
}

bool namesContainedFile(const QString &path)
{
    // The last segment must name something: "data/" and "data/." are refused, "data/a.txt" passes.
    const QString last = unifiedSeparators(path).section(QLatin1Char('/'), -1);
    return !last.isEmpty() && last != QLatin1String(".") && isContainedRelativePath(path);
}

bool reachesApplicationFolder(const QString &configuredValue)
{
    // So "../<the folder's own name>" is caught as well as "", "." and "a/..": the application folder
    // itself or one above it.
    const QStringList appSegments = applicationSegments();
    // For an application in /opt/app, ".." reaches /opt, which begins /opt/app, so the answer is
    // true; "../other" reaches /opt/other and gives false.
    return beginsWith(appSegments, reachedSegments(appSegments, configuredValue));
}

bool liesInsideApplicationFolder(const QString &configuredValue)
{
    const QStringList appSegments = applicationSegments();
    const QStringList folder = reachedSegments(appSegments, configuredValue);
    // Strictly longer, so the application folder itself does not count as inside.
    return folder.size() > appSegments.size() && beginsWith(folder, appSegments);
}

bool liesWithin(const QString &configuredValue, const QString &folderValue)
{
    // A folder value such as "" would reach the application folder and so hold everything in it;
    // it is refused before the comparison.
    if (!isSeparateWorkFolder(folderValue))
        return false;
    const QStringList appSegments = applicationSegments();
    return beginsWith(reachedSegments(appSegments, configuredValue), reachedSegments(appSegments, folderValue));
}

bool isSeparateWorkFolder(const QString &configuredValue)
{
    if (isAbsoluteText(unifiedSeparators(configuredValue)))
        return false;
    // "../other" leads out of the installation: that folder is not ours to delete.
    return liesInsideApplicationFolder(configuredValue);
}

bool staysInApplicationFolder(const QString &configuredValue)
{
    if (isAbsoluteText(unifiedSeparators(configuredValue)))
        return false;
    const QStringList appSegments = applicationSegments();
    // Unlike isSeparateWorkFolder, this accepts the application folder itself, so "" and "." pass.
    return beginsWith(reachedSegments(appSegments, configuredValue), appSegments);
}

QString workFolderBelowApplication(const QString &configuredValue)
{
    if (!isSeparateWorkFolder(configuredValue))
        return QString();
    const QStringList appSegments = applicationSegments();
    // Gives the resolved spelling relative to the application folder: "a/../work\\tmp" becomes
    // "work/tmp".
    return reachedSegments(appSegments, configuredValue).mid(appSegments.size()).join(QLatin1Char('/'));
}

bool entryReaches(const QString &entry, const QString &target)
{
    const QString unified = unifiedSeparators(entry);
    if (isAbsoluteText(unified))
        return true;
    // Followed from a root of its own, so that climbing out of the folder shows as a missing root.
    const QString root = QStringLiteral("\\root");
    const QStringList reached = reachedSegments({root}, unified);
    // An entry that leaves the folder counts as reaching the target, the cautious answer, as for
    // an absolute one.
    if (reached.isEmpty() || reached.first() != root)
        return true;
    const QStringList wanted = reachedSegments({root}, unifiedSeparators(target));
    // The entry must be the target or lie below it: for target "data", "x/../Data/a" reaches it,
    // while entry "data" does not reach target "data/a".
    if (wanted.size() > reached.size())
        return false;
    for (int i = 1; i < wanted.size(); ++i) {
        // Case is ignored on every platform here, unlike in beginsWith.
        if (wanted.at(i).compare(reached.at(i), Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

void removeWorkFolder(const QString &folder, const QString &configuredValue)
{
    // The verdict rests on configuredValue while folder is what gets deleted, so callers must pass
    // two spellings of the same place.
    if (!isSeparateWorkFolder(configuredValue))
        return;
    QDir dir(folder);
    if (!dir.exists())
        return;
    dir.removeRecursively();
}

bool isPortablePath(const QString &path)
{
    static const QString forbidden = QStringLiteral("<>:\"|?*");
    static const QRegularExpression device(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])$"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        // Windows drops trailing spaces and dots from a name, so such a file would land under
        // another one. This also refuses "." and "..".
        if (segment.startsWith(QLatin1Char(' ')) || segment.endsWith(QLatin1Char(' ')) ||
            segment.endsWith(QLatin1Char('.')))
            return false;
        for (const QChar c : segment) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f || forbidden.contains(c))
                return false;
        }
        // Only the part before the first dot is matched, since Windows reserves device names with
        // an extension too: "con.txt" is refused, "com10" and "console" pass.
        if (device.match(segment.section(QLatin1Char('.'), 0, 0)).hasMatch())
            return false;
    }
    return true;
}

QString caseClashIn(const QStringList &paths)
{
    QHash<QString, QString> byFoldedCase;
    for (const QString &path : paths) {
        const QString folded = path.toCaseFolded();
        const auto seen = byFoldedCase.constFind(folded);
        // Returns at the first clash, naming the earlier path first: "Data/a" then "data/A" gives
        // "Data/a and data/A". An exact duplicate counts as a clash too.
        if (seen != byFoldedCase.constEnd())
            return *seen + QStringLiteral(" and ") + path;
        byFoldedCase.insert(folded, path);
    }
    return QString();
}
