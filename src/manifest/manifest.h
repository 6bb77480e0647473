// The MD5 manifest: one "digest<TAB>/relative/path" line per file, written for a folder, read into a map,
// and compared to find the files to download.
#pragma once

#include "base/parallelrun.h"

#include <QMap>
#include <QString>
#include <QStringList>

// Path (beginning with "/") -> lowercase hex MD5, ordered by path.
using Manifest = QMap<QString, QString>;

// Writes the manifest of everything below folder (which ends with "/") to folder + "md5.txt".
// Failures are silent: a missing manifest is generated again at the next check.
void generateManifest(const QString &folder);

// The map of a manifest file; empty when the file is missing or cannot be opened.
Manifest readManifest(const QString &path);

// What must be downloaded: every server entry whose path is missing locally or whose digest differs.
Manifest compareManifests(const Manifest &local, const Manifest &server);

// A manifest path is joined to the temporary folder, so it must name a file strictly inside it.
bool isSafeManifestPath(const QString &path);

// Appends the relative paths ("/sub/name") of all files below root + relativeDir to out.
void collectFiles(const QString &root, const QString &relativeDir, QStringList &out);

// Lowercase hex MD5 of a file's content, streamed; empty when the file cannot be opened or read.
QString fileDigest(const QString &path);

// The digests of the given relative paths below folder (joined as folder + "/" + path), many files at once on
// threads workers; a file that cannot be read gets the empty digest.
Manifest hashFiles(const QString &folder, const QStringList &relativePaths, int threads = usableCoreCount());

// The same for files that must all be read: false with "cannot read <folder><path>: <reason>" for the first
// in order that cannot be.
bool hashEveryFile(const QString &folder, const QStringList &relativePaths, Manifest &manifest, QString &error);

// Writes a manifest file in text mode, truncating; false when it cannot be written completely.
bool writeManifest(const QString &path, const Manifest &manifest);
