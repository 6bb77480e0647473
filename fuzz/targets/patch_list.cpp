// The patch list update/patches.txt as both channels read it from the server. A list that is accepted is exactly
// what the writer writes for it (the parser takes nothing else), and each entry names a path an installation may
// take, its patch inside the patch folder, whole digests and sizes that are no negative count.
#include "fuzzsupport.h"

#include "release/patchlist.h"
#include "release/releasemanifest.h"

int fuzzPatchList(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<int>(size));
    QVector<PatchEntry> entries;
    QString error;
    if (!patches::parseList(text, entries, error)) {
        FUZZ_CHECK(!error.isEmpty(), QStringLiteral("refused without a reason"));
        return 0;
    }
    FUZZ_CHECK(patches::writeList(entries) == text,
               QStringLiteral("accepted a text the writer does not write:\n") + QString::fromUtf8(text));
    for (const PatchEntry &entry : qAsConst(entries)) {
        FUZZ_CHECK(release::isListablePath(entry.path), entry.path);
        FUZZ_CHECK(entry.patchPath().startsWith(patches::Folder) && entry.slot >= 1 && entry.slot <= patches::MaxSlot,
                   entry.patchPath());
        FUZZ_CHECK(entry.baseSha256.size() == 32 && entry.patchSha256.size() == 32 && entry.targetMd5.size() == 32,
                   entry.path);
        FUZZ_CHECK(entry.baseSize >= 0 && entry.patchSize >= 0 && entry.targetSize >= 0, entry.path);
    }
    return 0;
}
