/*
 * Collects the files of a release by a depth-first walk. walkRelease clears the result and
 * resolves the root once, then walkFolder recurses with a growing relative prefix and that same
 * root. The first failure fills error and ends the whole walk, so the lists may then be partly
 * filled.
 */
#include "base/releasewalk.h"

#include "base/pathrules.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool walkFolder(const QString &folder, const QString &prefix, const QString &canonicalRoot, ReleaseWalk &out)
{
    QDir dir(folder);
    if (!dir.isReadable()) {
        out.error = QStringLiteral("cannot read folder %1").arg(QDir::toNativeSeparators(folder));
        return false;
    }
    // System: a link whose target is missing is listed too, so that it is refused rather than dropped unseen.
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Dirs | QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        const QString relative = prefix + entry.fileName();
        // Links are judged first because isDir() and isFile() follow them, so a folder link would
        // otherwise be entered.
        if (entry.isSymLink()) {
            const QString target = entry.canonicalFilePath();
            // canonicalFilePath() is empty for a missing target or a loop; such a link falls
            // through to the refusal below.
            if (!target.isEmpty() && QFileInfo(target).isDir()) {
                out.skippedFolderLinks.append(relative);
                continue;
            }
            if (target.isEmpty() || !QFileInfo(target).isFile()) {
                out.error = QStringLiteral("link %1 points to nothing that can be served (%2)")
                                .arg(QDir::toNativeSeparators(entry.absoluteFilePath()),
                                     entry.symLinkTarget().isEmpty() ? QStringLiteral("a link loop or a missing file")
                                                                     : entry.symLinkTarget());
                return false;
            }
            // canonicalRoot ends in "/", so with root "/srv/rel/" a target "/srv/rel2/a" does not
            // pass as inside.
            if (!target.startsWith(canonicalRoot)) {
                out.error =
                    QStringLiteral("link %1 points outside the release, to %2")
                        .arg(QDir::toNativeSeparators(entry.absoluteFilePath()), QDir::toNativeSeparators(target));
                return false;
            }
            // Both lists grow together, so one index names the same file in each.
            out.files.append(relative);
            out.targets.append(target);
        } else if (entry.isDir()) {
            // Under prefix "a/", folder "b" passes "a/b/" down.
            if (!walkFolder(entry.absoluteFilePath(), relative + QLatin1Char('/'), canonicalRoot, out))
                return false;
        } else if (entry.isFile()) {
            out.files.append(relative);
            out.targets.append(entry.absoluteFilePath());
        } else {
            out.skippedSpecialFiles.append(relative);
        }
    }
    return true;
}

} // namespace

bool walkRelease(const QString &releaseFolder, ReleaseWalk &out)
{
    out = ReleaseWalk();
    const QString canonical = QFileInfo(releaseFolder).canonicalFilePath();
    if (canonical.isEmpty() || !QFileInfo(canonical).isDir()) {
        out.error = QStringLiteral("release folder %1 is not a folder").arg(QDir::toNativeSeparators(releaseFolder));
        return false;
    }
    // Only link targets are compared with the canonical root; the walk itself keeps the path as
    // given, made absolute.
    return walkFolder(QDir::cleanPath(QFileInfo(releaseFolder).absoluteFilePath()), QString(),
                      withTrailingSlash(canonical), out);
}
