// The digest of a file's content through libcrypto, read in large blocks, and the digests of many files at
// once on every usable core: the local MD5 manifest, update-publish's md5.txt and its signed SHA-256 manifest.
#pragma once

#include "base/evphash.h"
#include "base/parallelrun.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

struct FileDigest
{
    QByteArray digest; // raw bytes; empty when the file could not be opened or read whole
    qint64 size = 0;   // the bytes read
    QString error;     // the system's reason when digest is empty

    bool isRead() const { return !digest.isEmpty(); }
};

struct FileDigests
{
    QVector<FileDigest> files; // in the order of the paths given
    int firstFailure = -1;     // the index of the first path in that order that could not be read, or -1
};

// What a file that cannot be read leaves behind among the others.
enum class UnreadableFile {
    Recorded, // its empty digest, and every other file is still hashed (a manifest with a gap)
    Stops,    // the files after it in order may be left unhashed (a publisher gives up at the first)
};

FileDigest digestFile(const QString &path, EvpHash::Algorithm algorithm);

// Each file on one thread (a big file is read straight through at one core's speed), many files side by side.
FileDigests digestFiles(const QStringList &paths, EvpHash::Algorithm algorithm, UnreadableFile unreadable,
                        int threads = usableCoreCount());

// The message of a file that cannot be read: "cannot read <path>: <reason>".
QString cannotReadMessage(const QString &path, const FileDigest &failed);
