// Binary patches through libzstd's patch-from mode: the older file is a referenced prefix, long-distance matching
// finds what the new file keeps of it, and the window covers both. The decoder is held to the window the sizes
// call for and stops at once when its output is refused.
#pragma once

#include <QByteArray>
#include <QString>

struct ZSTD_DCtx_s;

namespace patches {

// The patch that turns base into target; false with the reason.
bool makePatch(const QByteArray &base, const QByteArray &target, QByteArray &patch, QString &error);

} // namespace patches

class PatchDecoder
{
public:
    // base is read in place, not copied, and must outlive the decoder. The result is written into room, which
    // must hold it whole: the decoder keeps no window of its own, so a block that would reach beyond room is
    // refused before a byte of it is written.
    PatchDecoder(const char *base, qint64 baseSize, char *room, qint64 roomSize);
    ~PatchDecoder();
    PatchDecoder(const PatchDecoder &) = delete;
    PatchDecoder &operator=(const PatchDecoder &) = delete;

    // false when the patch is corrupt or yields more than room holds (error() says how).
    bool feed(const char *data, qint64 size);
    // The bytes of room written so far, from its start.
    qint64 decodedBytes() const { return written; }
    // The patch ended where its frame ends.
    bool isComplete() const { return frameEnded; }
    // The patch asked for more room than the result may take.
    bool outgrewRoom() const { return outgrew; }
    QString error() const { return failure; }

private:
    ZSTD_DCtx_s *context = nullptr;
    char *room;
    qint64 roomSize;
    qint64 written = 0;
    bool frameEnded = false;
    bool outgrew = false;
    QString failure;
};
