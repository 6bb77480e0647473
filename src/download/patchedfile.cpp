/*
 * Turns a patch body into the new file by decoding it against the mapped installed file, straight
 * into the target's own mapping. prepare picks the offer and maps the base, and must succeed, with
 * a target set, before the first beginBody. Each appendBody feeds the decoder and reports its
 * output to the target. endBody lets the target finish only once the patch, and where asked the
 * base, match their listed digests.
 */
#include "download/patchedfile.h"

#include "base/evphash.h"
#include "download/receivedfile.h"

#include <algorithm>

namespace {

QByteArray sha256Of(const char *data, qint64 size)
{
    Sha256 hash;
    hash.addData(data, size);
    return hash.result();
}

} // namespace

QVector<PatchOffer> PatchedFile::offersFor(const QVector<PatchEntry> &entries, const QString &path, const QString &md5,
                                           const QString &installedPath)
{
    QVector<PatchOffer> offers;
    for (const PatchEntry &entry : entries) {
        // An empty md5 lets every entry for the path through; hex digests compare in either case.
        if (entry.path == path && (md5.isEmpty() || md5.compare(entry.targetMd5, Qt::CaseInsensitive) == 0))
            offers.append({installedPath, entry.patchPath(), entry});
    }
    return offers;
}

PatchedFile::PatchedFile(const QVector<PatchOffer> &offers) : offers(offers) {}

PatchedFile::~PatchedFile() = default;

bool PatchedFile::prepare(BaseCheck check, QString &why)
{
    if (offers.isEmpty()) {
        why = QStringLiteral("没有补丁");
        return false;
    }
    if (!base.map(offers.first().basePath, MaxBaseBytes)) {
        why = QStringLiteral("无法读取已安装的文件");
        return false;
    }
    QVector<PatchOffer> sized;
    for (const PatchOffer &candidate : qAsConst(offers)) {
        if (candidate.entry.baseSize == base.size())
            sized.append(candidate);
    }
    if (sized.isEmpty()) {
        base.unmap();
        why = QStringLiteral("已安装的文件不是任何补丁的基础");
        return false;
    }
    offer = sized.first();
    // If no digest matches, the first offer of that size stays chosen, and under ByBaseDigest
    // endBody then refuses the result.
    if (sized.size() > 1) {
        // Bases of one size: the digest has to choose, before the patch is fetched.
        const QByteArray digest = sha256Of(base.data(), base.size());
        for (const PatchOffer &candidate : qAsConst(sized)) {
            if (candidate.entry.baseSha256 == digest)
                offer = candidate;
        }
    }
    baseCheck = check;
    if (check == BaseCheck::ByBaseDigest) {
        const char *bytes = base.data();
        const qint64 size = base.size();
        // The worker reads the mapping through a bare pointer, so base must stay mapped until the
        // digest is done.
        baseDigest = std::async(std::launch::async, [bytes, size] { return sha256Of(bytes, size); });
    }
    return true;
}

BodyVerdict PatchedFile::refuse(const QString &why)
{
    // The verdict sticks: later appendBody and endBody calls return it until beginBody starts
    // anew.
    lastVerdict = BodyVerdict::Refused;
    failure = why;
    return lastVerdict;
}

BodyVerdict PatchedFile::beginBody(const BodyStart &start)
{
    // Decoding can only start at the patch's first byte, so a resumed body is refused. A negative
    // length means none was announced; appendBody and endBody then hold the count to patchSize.
    if (start.offset != 0 || (start.length >= 0 && start.length != offer.entry.patchSize))
        return refuse(QStringLiteral("补丁长度与补丁清单不符"));
    patchHash = std::make_unique<Sha256>();
    received = 0;
    step = MinStep;
    failure.clear();
    BodyStart result;
    result.length = offer.entry.targetSize;
    lastVerdict = target->beginBody(result);
    // The decoder writes the result straight into the file, which is made as long as the listed size: what would
    // outgrow it is refused before it is written.
    char *room = nullptr;
    if (lastVerdict == BodyVerdict::Stored)
        lastVerdict = target->mapBody(room);
    if (lastVerdict != BodyVerdict::Stored)
        return lastVerdict;
    decoder = std::make_unique<PatchDecoder>(base.data(), base.size(), room, offer.entry.targetSize);
    return lastVerdict;
}

BodyVerdict PatchedFile::appendBody(const QByteArray &bytes)
{
    if (lastVerdict != BodyVerdict::Stored)
        return lastVerdict;
    received += bytes.size();
    if (received > offer.entry.patchSize)
        return refuse(QStringLiteral("补丁超出补丁清单中的大小"));
    patchHash->addData(bytes);
    // A few patch bytes can make megabytes. Fed in steps that each make about OutputPerStep, the result reaches the
    // file's checks (its digests, the signed release's among them) as it is made, so they work beside the decoding
    // from its first block on.
    for (qint64 at = 0; at < bytes.size();) {
        const qint64 size = std::min(step, bytes.size() - at);
        const qint64 before = decoder->decodedBytes();
        const bool decoded = decoder->feed(bytes.constData() + at, size);
        const qint64 made = decoder->decodedBytes() - before;
        // Output is reported before the decoder's own faults are looked at, so a refusal by the
        // target takes precedence over a decoding error.
        lastVerdict = target->appendWritten(made);
        if (lastVerdict != BodyVerdict::Stored)
            return lastVerdict;
        if (decoder->outgrewRoom())
            return refuse(QStringLiteral("补丁生成的文件超出长度上限(%1 字节)").arg(offer.entry.targetSize));
        if (!decoded)
            return refuse(QStringLiteral("补丁无法解码: ") + decoder->error());
        at += size;
        // The step doubles when it made under 256 KiB, halves above 1 MiB and otherwise stays.
        // From 32 bytes, eleven doublings reach the 64 KiB cap. It carries over to the next
        // appendBody.
        if (made > 2 * OutputPerStep)
            step = std::max(step / 2, MinStep);
        else if (made < OutputPerStep / 2)
            step = std::min(step * 2, MaxStep);
    }
    return BodyVerdict::Stored;
}

BodyVerdict PatchedFile::endBody()
{
    if (lastVerdict != BodyVerdict::Stored)
        return lastVerdict;
    if (received != offer.entry.patchSize || !decoder->isComplete())
        return refuse(QStringLiteral("补丁不完整"));
    // By now the target holds the decoded bytes, but its endBody has not run, so a wrong patch
    // never gets the file put in place.
    if (patchHash->result() != offer.entry.patchSha256)
        return refuse(QStringLiteral("补丁内容与补丁清单不符"));
    if (baseCheck == BaseCheck::ByBaseDigest) {
        // get() waits for the worker and empties the future, so a later attempt finds it invalid
        // and uses the digest kept in baseSha256.
        if (baseDigest.valid())
            baseSha256 = baseDigest.get();
        if (baseSha256 != offer.entry.baseSha256)
            return refuse(QStringLiteral("已安装的文件不是补丁的基础"));
    }
    lastVerdict = target->endBody();
    return lastVerdict;
}

QString PatchedFile::refusalText() const
{
    // The target's refusals pass through without setting failure, so an empty failure means the
    // text is the target's.
    return failure.isEmpty() ? target->refusalText() : failure;
}
