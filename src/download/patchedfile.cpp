#include "download/patchedfile.h"

#include "base/evphash.h"
#include "download/receivedfile.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#ifdef Q_OS_WIN
#include <QDir>

#include <windows.h>
#endif

namespace {

// The installed file, whole. On Windows opened with every share mode, so that the host program may run, write or
// rename its own files meanwhile.
bool readInstalledFile(const QString &path, QByteArray &bytes)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || info.size() > PatchedFile::MaxBaseBytes)
        return false;
#ifdef Q_OS_WIN
    HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size;
    bool ok = GetFileSizeEx(handle, &size) && size.QuadPart <= PatchedFile::MaxBaseBytes;
    if (ok) {
        bytes.resize(static_cast<int>(size.QuadPart));
        qint64 done = 0;
        while (ok && done < bytes.size()) {
            DWORD got = 0;
            const DWORD want = static_cast<DWORD>(std::min<qint64>(bytes.size() - done, 1 << 24));
            ok = ReadFile(handle, bytes.data() + done, want, &got, nullptr) && got > 0;
            done += got;
        }
    }
    CloseHandle(handle);
    return ok;
#else
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bytes = file.readAll();
    return file.error() == QFileDevice::NoError && bytes.size() == info.size();
#endif
}

} // namespace

QVector<PatchOffer> PatchedFile::offersFor(const QVector<PatchEntry> &entries, const QString &path, const QString &md5,
                                           const QString &installedPath)
{
    QVector<PatchOffer> offers;
    for (const PatchEntry &entry : entries) {
        if (entry.path == path && (md5.isEmpty() || md5.compare(entry.targetMd5, Qt::CaseInsensitive) == 0))
            offers.append({installedPath, entry.patchPath(), entry});
    }
    return offers;
}

PatchedFile::PatchedFile(const QVector<PatchOffer> &offers) : offers(offers) {}

PatchedFile::~PatchedFile() = default;

bool PatchedFile::prepare(QString &why)
{
    if (offers.isEmpty()) {
        why = QStringLiteral("没有补丁");
        return false;
    }
    if (!readInstalledFile(offers.first().basePath, base)) {
        why = QStringLiteral("无法读取已安装的文件");
        return false;
    }
    QVector<PatchOffer> sized;
    for (const PatchOffer &candidate : qAsConst(offers)) {
        if (candidate.entry.baseSize == base.size())
            sized.append(candidate);
    }
    if (sized.isEmpty()) {
        base.clear();
        why = QStringLiteral("已安装的文件不是任何补丁的基础");
        return false;
    }
    offer = sized.first();
    if (sized.size() > 1) {
        // Bases of one size: the digest has to choose, before the patch is fetched.
        Sha256 hash;
        hash.addData(base);
        const QByteArray digest = hash.result();
        for (const PatchOffer &candidate : qAsConst(sized)) {
            if (candidate.entry.baseSha256 == digest)
                offer = candidate;
        }
    }
    baseHash = std::make_unique<BackgroundDigest>(std::make_unique<Sha256>());
    baseHash->addData(base);
    return true;
}

BodyVerdict PatchedFile::refuse(const QString &why)
{
    lastVerdict = BodyVerdict::Refused;
    failure = why;
    return lastVerdict;
}

BodyVerdict PatchedFile::beginBody(const BodyStart &start)
{
    if (start.offset != 0 || (start.length >= 0 && start.length != offer.entry.patchSize))
        return refuse(QStringLiteral("补丁长度与补丁清单不符"));
    decoder = std::make_unique<PatchDecoder>(base, offer.entry.targetSize);
    patchHash = std::make_unique<Sha256>();
    received = 0;
    lastVerdict = BodyVerdict::Stored;
    failure.clear();
    BodyStart result;
    result.length = offer.entry.targetSize;
    lastVerdict = target->beginBody(result);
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
    // The result's bounds are the received file's: an output that outgrows the listed size ends at its first
    // surplus byte, and the decoding with it.
    const bool decoded = decoder->feed(bytes.constData(), bytes.size(), [this](const QByteArray &block) {
        lastVerdict = target->appendBody(block);
        return lastVerdict == BodyVerdict::Stored;
    });
    if (lastVerdict != BodyVerdict::Stored)
        return lastVerdict;
    if (!decoded)
        return refuse(QStringLiteral("补丁无法解码: ") + decoder->error());
    return BodyVerdict::Stored;
}

BodyVerdict PatchedFile::endBody()
{
    if (lastVerdict != BodyVerdict::Stored)
        return lastVerdict;
    if (received != offer.entry.patchSize || !decoder->isComplete())
        return refuse(QStringLiteral("补丁不完整"));
    if (patchHash->result() != offer.entry.patchSha256)
        return refuse(QStringLiteral("补丁内容与补丁清单不符"));
    if (baseHash->result() != offer.entry.baseSha256)
        return refuse(QStringLiteral("已安装的文件不是补丁的基础"));
    lastVerdict = target->endBody();
    return lastVerdict;
}

QString PatchedFile::refusalText() const
{
    return failure.isEmpty() ? target->refusalText() : failure;
}
