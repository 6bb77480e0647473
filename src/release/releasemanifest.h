// The signed release manifest (update/release.txt): what one release holds, file by file, with the version,
// project type and times that the publisher's signature vouches for. A strict line-based text: the parser
// takes only what the writer writes and refuses everything else.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QVersionNumber>

#include <optional>

struct ReleaseFile
{
    QString path; // relative, "/"-separated, no leading "/": "bin/core.dll"
    qint64 size = 0;
    QByteArray sha256; // 32 raw bytes
};

struct ReleaseManifest
{
    QString version;
    int projectType = 0;
    QDateTime signedAt;                 // UTC, whole seconds
    std::optional<QDateTime> expiresAt; // UTC, whole seconds
    QVector<ReleaseFile> files;         // ascending path order (UTF-8 bytes), unique

    // The entry of a path, or nullptr.
    const ReleaseFile *find(const QString &path) const;
};

namespace release {

// Where the manifest and its signature lie in a release and in the download.
inline const QString ManifestPath = QStringLiteral("update/release.txt");
inline const QString SignaturePath = QStringLiteral("update/release.txt.sig");
// Upper bounds for the two files, far above any real release.
constexpr qint64 MaxManifestBytes = 16 << 20;
constexpr qint64 MaxSignatureBytes = 1024;

// The tool's own files, never listed: md5.txt at the top and everything below update/ (the manifest and its
// signature among them).
bool isWorkFile(const QString &path);

// A path as a manifest may hold it: relative, "/"-separated, no empty, "." or ".." segment, no backslash, no
// control character, not a work file, and portable to every platform (isPortablePath).
bool isListablePath(const QString &path);

// A version text of digits and dots as a version number; a null one for any other text.
QVersionNumber versionNumber(const QString &text);

// A version text as a manifest may hold it: a plain version number ("2", "2.0.1"), compared as one.
bool isListableVersion(const QString &version);

// The manifest's text. The caller gives files in any order; they are written sorted.
QByteArray writeManifest(const ReleaseManifest &manifest);

// Reads a manifest text; false with the reason (naming the line) for anything that is not exactly a
// manifest as writeManifest writes it.
bool parseManifest(const QByteArray &text, ReleaseManifest &manifest, QString &error);

// The files of a release folder as a manifest lists them: every file below folder that is no work file, with
// size and SHA-256. false with the reason when a file cannot be read or its path cannot be listed.
bool describeFolder(const QString &folder, QVector<ReleaseFile> &files, QString &error);

// Signs a release folder: describes its files and writes update/release.txt and update/release.txt.sig into
// it (each written beside and renamed into place), signed at signedAt (default: now). false with the reason.
bool signFolder(const QString &folder, const QString &version, int projectType, const QByteArray &secretKey,
                const std::optional<QDateTime> &expiresAt, QString &error,
                const std::optional<QDateTime> &signedAt = std::nullopt);

// Time texts of the manifest: "2026-12-18T21:07:50Z".
QString timeText(const QDateTime &time);

} // namespace release
