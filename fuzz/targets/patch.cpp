// A patch as the server sends it, decoded against a fixed installed file into a room of the size the input's first
// four bytes name (up to 1 MiB), fed in pieces that the next bytes size. Whatever the bytes, nothing is written
// beyond the room, the decoded count stays within it, a refusal says why, and a patch that asks for more room is
// refused as outgrown.
#include "fuzzsupport.h"
#include "patchbase.h"

#include "release/patchcodec.h"

int fuzzPatch(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    static const QByteArray base = fuzzPatchBase();
    InputReader input(data, size);
    const qint64 roomSize = input.u32() % (1 << 20);
    const QByteArray guard(64, '\x77');
    QByteArray room = QByteArray(static_cast<int>(roomSize), '\0') + guard;
    PatchDecoder decoder(base.constData(), base.size(), room.data(), roomSize);
    bool ok = true;
    while (ok && !input.atEnd()) {
        const QByteArray piece = input.bytes(1 + input.byte() * 16);
        ok = decoder.feed(piece.constData(), piece.size());
    }
    FUZZ_CHECK(room.mid(static_cast<int>(roomSize)) == guard, QStringLiteral("written beyond the room"));
    FUZZ_CHECK(decoder.decodedBytes() >= 0 && decoder.decodedBytes() <= roomSize,
               QString::number(decoder.decodedBytes()));
    FUZZ_CHECK(ok || !decoder.error().isEmpty(), QStringLiteral("refused without a reason"));
    FUZZ_CHECK(!decoder.outgrewRoom() || !ok, QStringLiteral("outgrown, yet taken"));
    return 0;
}
