/*
 * Builds a folder's MD5 manifest and compares it with the server's. generateManifest passes the
 * paths from collectFiles through hashFiles to writeManifest; readManifest turns such a file back
 * into a map, and compareManifests picks what to download. No state is shared between calls.
 * readManifest takes paths as they stand, so isSafeManifestPath is a separate step for the caller.
 */
#include "manifest/manifest.h"

#include "base/evphash.h"
#include "base/folderlisting.h"
#include "base/pathrules.h"
#include "config/constants.h"

#include <QFile>
#include <QTextStream>

#include <memory>

namespace {

// Large reads keep the hash close to the disk's speed without holding a file in memory.
constexpr qint64 HashChunkSize = 1 << 20;

} // namespace

void collectFiles(const QString &root, const QString &relativeDir, QStringList &out)
{
    const QFileInfoList entries = listFolder(root + relativeDir, ListingOrder::Unsorted);
    for (const QFileInfo &entry : entries) {
        // The leading slash comes from here: an empty relativeDir gives "/a.txt", and "/sub" gives
        // "/sub/a.txt".
        const QString relative = relativeDir + QLatin1Char('/') + entry.fileName();
        if (entry.isDir())
            collectFiles(root, relative, out);
        else
            out.append(relative);
    }
}

QString fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    Md5 hash;
    const std::unique_ptr<char[]> buffer(new char[HashChunkSize]);
    for (;;) {
        const qint64 count = file.read(buffer.get(), HashChunkSize);
        // A read error midway drops the partial hash, so a digest always covers the whole file.
        if (count < 0)
            return QString();
        if (count == 0)
            break;
        hash.addData(buffer.get(), count);
    }
    return QString::fromLatin1(hash.result().toHex());
}

Manifest hashFiles(const QString &folder, const QStringList &relativePaths)
{
    Manifest manifest;
    // An unreadable file stays in the map with an empty digest, which differs from any real one
    // and so gets the file downloaded.
    for (const QString &relative : relativePaths)
        manifest.insert(relative, fileDigest(folder + QLatin1Char('/') + relative));
    return manifest;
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
    // Taken before close(), which resets the error when it succeeds; close() also writes out
    // remaining data, hence the second look.
    const bool written = stream.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

void generateManifest(const QString &folder)
{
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
        // Lines without a tab are skipped; a repeated path keeps its last digest.
        if (parts.size() < 2)
            continue;
        manifest.insert(parts.at(1), parts.at(0));
    }
    return manifest;
}

bool isSafeManifestPath(const QString &path)
{
    return path.startsWith(QLatin1Char('/')) && namesContainedFile(path.mid(1));
}

Manifest compareManifests(const Manifest &local, const Manifest &server)
{
    Manifest result;
    for (auto it = server.constBegin(); it != server.constEnd(); ++it) {
        const auto localIt = local.constFind(it.key());
        // Digests compare case-sensitively, and files found only locally are not reported.
        if (localIt == local.constEnd() || localIt.value() != it.value())
            result.insert(it.key(), it.value());
    }
    return result;
}
