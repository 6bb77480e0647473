// The patch list of a release (update/patches.txt): for files that changed, a zstd patch from the file of an older
// release, named by that file's SHA-256. A file of its own beside the signed manifest, which old installations
// never ask for; strict like the manifest: the parser takes only what the writer writes.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

struct PatchEntry
{
    int slot = 1; // which older release the base came from: 1 the newest, 2 the one before, ...
    QString path; // the target, relative, "/"-separated: "bin/core.dll"
    // The installed file the patch applies to: its size picks the patch at once, its digest (32 raw bytes) is
    // checked while the patch is decoded.
    qint64 baseSize = 0;
    QByteArray baseSha256;
    qint64 patchSize = 0;
    QByteArray patchSha256; // 32 raw bytes
    qint64 targetSize = 0;
    QString targetMd5; // lowercase hex: what the patch yields

    // Where the patch lies in the version's folder: "update/patches/<slot>/<path>.zst".
    QString patchPath() const;
};

namespace patches {

inline const QString ListPath = QStringLiteral("update/patches.txt");
inline const QString SignaturePath = QStringLiteral("update/patches.txt.sig");
inline const QString Folder = QStringLiteral("update/patches/");
constexpr qint64 MaxListBytes = 16 << 20;
constexpr int MaxSlot = 99;

// The list, its signature and the patches: files of a version's folder that are served when asked for and never
// listed as files of the release.
bool isPatchFile(const QString &path);

// The list's text, entries sorted by path and slot.
QByteArray writeList(QVector<PatchEntry> entries);

// Reads a list; false with the reason (naming the line) for anything writeList would not write, or a path that an
// installation may not take (release::isListablePath).
bool parseList(const QByteArray &text, QVector<PatchEntry> &entries, QString &error);

} // namespace patches
