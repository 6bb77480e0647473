// Binary patches through libzstd's patch-from mode: the older file is a referenced prefix, long-distance matching
// finds what the new file keeps of it, and the window covers both. The decoder is held to the window the sizes
// call for and stops at once when its output is refused.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

struct ZSTD_DCtx_s;

namespace patches {

// The patch that turns base into target; false with the reason.
bool makePatch(const QByteArray &base, const QByteArray &target, QByteArray &patch, QString &error);

} // namespace patches

class PatchDecoder
{
public:
    // Takes the decoded bytes, a block at a time; false stops the decoding.
    using Output = std::function<bool(const QByteArray &)>;

    // base is shared, not copied; targetSize bounds the window a frame may ask for.
    PatchDecoder(const QByteArray &base, qint64 targetSize);
    ~PatchDecoder();
    PatchDecoder(const PatchDecoder &) = delete;
    PatchDecoder &operator=(const PatchDecoder &) = delete;

    // false when the patch is corrupt (error() says how) or output refused a block.
    bool feed(const char *data, qint64 size, const Output &output);
    // The patch ended where its frame ends.
    bool isComplete() const { return frameEnded; }
    QString error() const { return failure; }

private:
    ZSTD_DCtx_s *context = nullptr;
    const QByteArray base; // shares the caller's bytes
    QByteArray block;
    bool frameEnded = false;
    QString failure;
};
