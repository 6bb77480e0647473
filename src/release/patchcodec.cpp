#include "release/patchcodec.h"

// The stable output buffer is one of libzstd's advanced decoder parameters.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>

namespace {

// Level 9 finds nearly all a patch can gain at a few seconds per 100 MiB; the higher levels only cost time.
constexpr int PatchLevel = 9;

// The window that holds the base and the target whole, so that every byte of the base stays reachable.
int windowLogFor(qint64 baseSize, qint64 targetSize)
{
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    const quint64 span = static_cast<quint64>(std::max<qint64>(baseSize + targetSize, 1));
    int log = 0;
    while (log < 63 && (quint64(1) << log) < span)
        ++log;
    return std::clamp(log, std::max(bounds.lowerBound, 10), bounds.upperBound);
}

QString zstdError(size_t code)
{
    return QString::fromLatin1(ZSTD_getErrorName(code));
}

} // namespace

namespace patches {

bool makePatch(const QByteArray &base, const QByteArray &target, QByteArray &patch, QString &error)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    if (!context) {
        error = QStringLiteral("zstd: out of memory");
        return false;
    }
    const auto set = [context](ZSTD_cParameter parameter, int value) {
        return !ZSTD_isError(ZSTD_CCtx_setParameter(context, parameter, value));
    };
    const int windowLog = windowLogFor(base.size(), target.size());
    bool ok = set(ZSTD_c_compressionLevel, PatchLevel) && set(ZSTD_c_windowLog, windowLog) &&
              set(ZSTD_c_enableLongDistanceMatching, 1) && set(ZSTD_c_checksumFlag, 0) &&
              !ZSTD_isError(ZSTD_CCtx_refPrefix(context, base.constData(), static_cast<size_t>(base.size())));
    if (ok) {
        patch.resize(static_cast<int>(ZSTD_compressBound(static_cast<size_t>(target.size()))));
        const size_t written = ZSTD_compress2(context, patch.data(), static_cast<size_t>(patch.size()),
                                              target.constData(), static_cast<size_t>(target.size()));
        ok = !ZSTD_isError(written);
        if (ok)
            patch.resize(static_cast<int>(written));
        else
            error = QStringLiteral("zstd: ") + zstdError(written);
    } else {
        error = QStringLiteral("zstd refused the patch parameters");
    }
    ZSTD_freeCCtx(context);
    return ok;
}

} // namespace patches

PatchDecoder::PatchDecoder(const char *base, qint64 baseSize, char *room, qint64 roomSize)
    : context(ZSTD_createDCtx()), room(room), roomSize(roomSize)
{
    if (!context) {
        failure = QStringLiteral("zstd: out of memory");
        return;
    }
    // A frame that asks for a larger window than these sizes need is no patch of ours. With a stable output the
    // decoder reads its matches from the base and from room itself.
    const size_t windowSet = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLogFor(baseSize, roomSize));
    const size_t stableSet = ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);
    const size_t prefixSet = ZSTD_DCtx_refPrefix(context, base, static_cast<size_t>(baseSize));
    if (ZSTD_isError(windowSet) || ZSTD_isError(stableSet) || ZSTD_isError(prefixSet))
        failure = QStringLiteral("zstd refused the patch parameters");
}

PatchDecoder::~PatchDecoder()
{
    ZSTD_freeDCtx(context);
}

bool PatchDecoder::feed(const char *data, qint64 size)
{
    if (!failure.isEmpty())
        return false;
    ZSTD_inBuffer in{data, static_cast<size_t>(size), 0};
    while (in.pos < in.size) {
        if (frameEnded) {
            // One frame and nothing after it: the prefix holds for the first frame only.
            failure = QStringLiteral("bytes after the end of the patch");
            return false;
        }
        // The same room at every call, as the stable output asks.
        ZSTD_outBuffer out{room, static_cast<size_t>(roomSize), static_cast<size_t>(written)};
        const size_t result = ZSTD_decompressStream(context, &out, &in);
        written = static_cast<qint64>(out.pos);
        if (ZSTD_isError(result)) {
            const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
            outgrew = code == ZSTD_error_dstSize_tooSmall || code == ZSTD_error_noForwardProgress_destFull;
            failure = QStringLiteral("zstd: ") + zstdError(result);
            return false;
        }
        frameEnded = result == 0;
    }
    return true;
}
