/*
 * Builds MD5 manifests from folder trees and works out which server entries differ from the local
 * ones. For writing, the tree is walked into a list of paths, the files are hashed as a batch, and
 * paths and digests are joined by index into a map that goes to disk. For comparing, two maps are
 * matched path by path. The functions share no state beyond their arguments.
 */
#include "manifest/manifest.h"

#include "base/filedigest.h"
#include "base/folderlisting.h"
#include "base/pathrules.h"
#include "config/constants.h"

#include <QFile>
#include <QTextStream>

void collectFiles(const QString &root, const QString &relativeDir, QStringList &out)
{
    const QFileInfoList entries = listFolder(root + relativeDir, ListingOrder::Unsorted);
    for (const QFileInfo &entry : entries) {
        // The walk starts with an empty relativeDir, so each path begins with "/": "/a.txt" at the
        // top, "/sub/a.txt" one level down.
        const QString relative = relativeDir + QLatin1Char('/') + entry.fileName();
        if (entry.isDir())
            collectFiles(root, relative, out);
        else
            out.append(relative);
    }
}

QString fileDigest(const QString &path)
{
    return QString::fromLatin1(digestFile(path, EvpHash::Algorithm::Md5).digest.toHex());
}

namespace {

FileDigests digestsBelow(const QString &folder, const QStringList &relativePaths, UnreadableFile unreadable,
                         int threads)
{
    QStringList paths;
    paths.reserve(relativePaths.size());
    for (const QString &relative : relativePaths)
        paths.append(folder + QLatin1Char('/') + relative);
    return digestFiles(paths, EvpHash::Algorithm::Md5, unreadable, threads);
}

// digests must come from this same list in the same order, since entry i of one belongs to entry i
// of the other. An empty digest becomes an empty string, which differs from any real server
// digest, so that file is downloaded again.
Manifest manifestOf(const QStringList &relativePaths, const FileDigests &digests)
{
    Manifest manifest;
    for (int i = 0; i < relativePaths.size(); ++i)
        manifest.insert(relativePaths.at(i), QString::fromLatin1(digests.files.at(i).digest.toHex()));
    return manifest;
}

} // namespace

Manifest hashFiles(const QString &folder, const QStringList &relativePaths, int threads)
{
    return manifestOf(relativePaths, digestsBelow(folder, relativePaths, UnreadableFile::Recorded, threads));
}

bool hashEveryFile(const QString &folder, const QStringList &relativePaths, Manifest &manifest, QString &error)
{
    const FileDigests digests = digestsBelow(folder, relativePaths, UnreadableFile::Stops, usableCoreCount());
    if (digests.firstFailure >= 0) {
        // A failed run leaves no partial manifest behind; on success error is left untouched.
        manifest.clear();
        error =
            cannotReadMessage(folder + relativePaths.at(digests.firstFailure), digests.files.at(digests.firstFailure));
        return false;
    }
    manifest = manifestOf(relativePaths, digests);
    return true;
}

bool writeManifest(const QString &path, const Manifest &manifest)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    for (auto it = manifest.constBegin(); it != manifest.constEnd(); ++it)
        stream << it.value() << '\t' << it.key() << '\n';
    stream.flush();
    // The flush above brings write errors to light before they are tested. The result is kept
    // because close() can reset the file's error, and closing can fail in its own right.
    const bool written = stream.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

void generateManifest(const QString &folder)
{
    // Without a folder the manifest's path would be relative to the working directory.
    if (folder.isEmpty())
        return;
    QStringList files;
    collectFiles(folder, QString(), files);
    writeManifest(folder + texts::Md5Txt, hashFiles(folder, files));
}

Manifest readManifest(const QString &path)
{
    Manifest manifest;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return manifest;
    QTextStream stream(&file);
    while (!stream.atEnd()) {
        const QString line = stream.readLine();
        const QStringList parts = line.split(QLatin1Char('\t'), Qt::KeepEmptyParts);
        if (parts.size() < 2)
            continue;
        // The line holds the digest first, the map is keyed by path. A repeated path keeps its
        // last digest.
        manifest.insert(parts.at(1), parts.at(0));
    }
    return manifest;
}

bool isSafeManifestPath(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) && namesContainedFile(path.mid(1));
}

// Files found only in local are not reported. With local {/a: 1, /b: 2} and server {/b: 3, /c: 4}
// the result is {/b: 3, /c: 4}, carrying the server's digests.
Manifest compareManifests(const Manifest &local, const Manifest &server)
{
    Manifest result;
    for (auto it = server.constBegin(); it != server.constEnd(); ++it) {
        const auto localIt = local.constFind(it.key());
        if (localIt == local.constEnd() || localIt.value() != it.value())
            result.insert(it.key(), it.value());
    }
    return result;
}
