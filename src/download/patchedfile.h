// A listed file made from a patch instead of downloaded whole: the patch's bytes go through zstd with the installed
// file as its base, and what comes out goes into the file's ReceivedFile, so that its bounds, digest and signed
// release checks hold for the result as for a downloaded file. Any fault refuses the attempt; the session then
// fetches the whole file.
#pragma once

#include "base/filemapping.h"
#include "download/bodysink.h"
#include "release/patchcodec.h"
#include "release/patchlist.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <future>
#include <memory>

class ReceivedFile;
class Sha256;

// One patch that may make a listed file: from which installed file, and where the release keeps it.
struct PatchOffer
{
    QString basePath;  // the installed file it applies to
    QString patchPath; // in the version's folder: "update/patches/1/bin/core.dll.zst"
    PatchEntry entry;
};

class PatchedFile : public BodySink
{
public:
    // The patch of a listed path from the installation, among entries (those for other paths, or whose target
    // is not the listed md5, are left out); md5 empty when the channel lists none.
    static QVector<PatchOffer> offersFor(const QVector<PatchEntry> &entries, const QString &path, const QString &md5,
                                         const QString &installedPath);
    // The largest installed file read as a base.
    static constexpr qint64 MaxBaseBytes = qint64(1) << 30;

    explicit PatchedFile(const QVector<PatchOffer> &offers);
    ~PatchedFile() override;
    PatchedFile(const PatchedFile &) = delete;
    PatchedFile &operator=(const PatchedFile &) = delete;

    // Who shows that the installed file is the patch's base: the result's own digest (the channel's MD5 or the
    // signed release), which a wrong base cannot pass, or else the base's digest, taken on a worker while the
    // patch is decoded.
    enum class BaseCheck {
        ByResult,
        ByBaseDigest,
    };

    // Maps the installed file and picks the offer made from a file of its size. false with why not.
    bool prepare(BaseCheck check, QString &why);
    const PatchOffer &chosen() const { return offer; }
    // Where the result goes (not owned), before the first body.
    void setTarget(ReceivedFile *file) { target = file; }

    BodyVerdict beginBody(const BodyStart &start) override;
    BodyVerdict appendBody(const QByteArray &bytes) override;
    BodyVerdict endBody() override;
    QString refusalText() const override;

private:
    BodyVerdict refuse(const QString &why);

    QVector<PatchOffer> offers;
    PatchOffer offer;
    ReceivedFile *target = nullptr;
    BaseCheck baseCheck = BaseCheck::ByBaseDigest;
    // Destroyed from the last up: the decoder and the digest's worker are done before the base goes.
    ReadOnlyFileMapping base;
    std::future<QByteArray> baseDigest;
    QByteArray baseSha256;
    std::unique_ptr<PatchDecoder> decoder;
    std::unique_ptr<Sha256> patchHash;
    qint64 received = 0;
    // The patch bytes decoded at once: from a few, kept near what makes OutputPerStep.
    static constexpr qint64 OutputPerStep = 512 * 1024;
    static constexpr qint64 MinStep = 32;
    static constexpr qint64 MaxStep = 64 * 1024;
    qint64 step = MinStep;
    BodyVerdict lastVerdict = BodyVerdict::Stored;
    QString failure;
};
