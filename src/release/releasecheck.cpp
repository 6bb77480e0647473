/*
 * Checks an update run against a signed list of files and refuses what departs from it. After
 * configure, the manifest and signature files pass through beginFile, addData and finishFile with
 * only a size limit, and acceptManifest then checks them and stores the result in accepted. From
 * there on the same three calls measure and hash each file against its entry in accepted and
 * collect the paths that pass in verified, which checkRest compares with the download folder and
 * the installation. These steps share failureText: once it is set, they return false without
 * further work.
 */
#include "release/releasecheck.h"

#include "base/folderlisting.h"
#include "base/logging.h"
#include "config/configstore.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QVersionNumber>

namespace {

const QString Prefix = QStringLiteral("发布签名验证失败: ");

// Reads a whole small file; false when it is missing, unreadable or larger than the limit.
bool readSmallFile(const QString &path, qint64 limit, QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > limit)
        return false;
    // One byte more than allowed is requested, because the file may grow after size() was asked:
    // with a limit of 100, reading 101 bytes shows the excess.
    content = file.read(limit + 1);
    return content.size() <= limit && file.error() == QFileDevice::NoError;
}

QVersionNumber versionOf(const QString &text)
{
    return release::versionNumber(text.trimmed());
}

// root and prefix are joined as they are, so root has to end in "/" and prefix has to be empty or
// end in one. The results are relative to root, the spelling that verified uses.
void collectFiles(const QString &root, const QString &prefix, QStringList &out)
{
    for (const QFileInfo &entry : listFolder(root + prefix, ListingOrder::ByName)) {
        const QString relative = prefix + entry.fileName();
        if (entry.isDir())
            collectFiles(root, relative + QLatin1Char('/'), out);
        else
            out.append(relative);
    }
}

bool isManifestOrSignature(const QString &path)
{
    return path == release::ManifestPath || path == release::SignaturePath;
}

} // namespace

// An unreadable key list does not fail here: active stays true and keyError is kept, so that
// readSignedManifest refuses later. An empty setting leaves active false; the checking methods do
// not consult that flag, so callers have to ask isActive.
void ReleaseCheck::configure(const QString &publicKeySetting, const WorkFolders &workFolders, int type,
                             const QString &version)
{
    folders = workFolders;
    projectType = type;
    configuredVersion = version;
    accepted = ReleaseManifest();
    manifestAccepted = false;
    failureText.clear();
    transfer.path.clear();
    // entry points into accepted.files, which was replaced above, so it must not outlive that.
    transfer.entry = nullptr;
    verified.clear();
    keys.clear();
    keyError.clear();
    active = !publicKeySetting.trimmed().isEmpty();
    if (active && !signing::parsePublicKeyList(publicKeySetting, keys, keyError))
        keyError = QStringLiteral("[Update] PublicKey 无法解析: ") + keyError;
    else if (active && keys.isEmpty())
        keyError = QStringLiteral("[Update] PublicKey 中没有公钥");
}

bool ReleaseCheck::fail(const QString &reason)
{
    // The first failure is the one to report: later ones follow from it.
    if (failureText.isEmpty()) {
        failureText = Prefix + reason;
        logError(failureText);
    }
    return false;
}

// A tentative refusal leaves failureText empty, so hasFailed stays false and beginFile can start
// the same path again with the whole file. The reason stays in transfer.refusal until the next
// beginFile.
bool ReleaseCheck::refuseTransfer(const QString &reason)
{
    if (!transfer.tentative)
        return fail(reason);
    transfer.refusal = Prefix + reason;
    return false;
}

bool ReleaseCheck::isSignedText(const QByteArray &text, const QByteArray &signatureText) const
{
    QByteArray signature;
    return keyError.isEmpty() && signing::parseSignatureFile(signatureText, signature) &&
           signing::verifiesWithAny(text, signature, keys);
}

bool ReleaseCheck::acceptDownloadedManifest(const QString &serverVersion)
{
    return acceptManifest({projectType, installedVersion(folders, configuredVersion), serverVersion,
                           QDateTime::currentDateTimeUtc(), installedSignedAt(folders, projectType)});
}

// The signature is checked over the raw bytes before the parser sees them, and the text parsed is
// the very buffer that was verified, not a second read of the file. Keep that order when adding a
// step.
bool ReleaseCheck::readSignedManifest(int expectedType, ReleaseManifest &manifest)
{
    if (hasFailed())
        return false;
    // A key setting that cannot be read was still meant to protect: nothing passes.
    if (!keyError.isEmpty())
        return fail(keyError);
    QByteArray text;
    if (!readSmallFile(manifestFile(), release::MaxManifestBytes, text))
        return fail(QStringLiteral("缺少发布清单 ") + release::ManifestPath);
    QByteArray signatureText;
    if (!readSmallFile(signatureFile(), release::MaxSignatureBytes, signatureText))
        return fail(QStringLiteral("缺少签名文件 ") + release::SignaturePath);
    QByteArray signature;
    if (!signing::parseSignatureFile(signatureText, signature))
        return fail(QStringLiteral("签名文件 ") + release::SignaturePath + QStringLiteral(" 格式错误"));
    if (!signing::verifiesWithAny(text, signature, keys))
        return fail(release::ManifestPath + QStringLiteral(" 的签名与已配置的公钥都不符"));

    QString error;
    if (!release::parseManifest(text, manifest, error))
        return fail(release::ManifestPath + QStringLiteral(" 格式错误: ") + error);
    if (manifest.projectType != expectedType)
        return fail(QStringLiteral("发布清单的项目类型 %1 与本安装的项目类型 %2 不符")
                        .arg(manifest.projectType)
                        .arg(expectedType));
    return true;
}

// accepted is assigned only after the last check, so a refused manifest leaves the earlier one in
// place.
bool ReleaseCheck::acceptManifest(const Expectation &expectation)
{
    ReleaseManifest manifest;
    if (!readSignedManifest(expectation.projectType, manifest))
        return false;
    // Compared as text, not as numbers: "1.2" and "1.2.0" do not match.
    if (!expectation.serverVersion.isEmpty() && expectation.serverVersion != manifest.version)
        return fail(QStringLiteral("发布清单的版本 %1 与服务器提供的版本 %2 不符")
                        .arg(manifest.version, expectation.serverVersion));
    // The publisher's tool signs every publication later than all before it, so the signed time orders them: a
    // replayed older manifest is refused, a recall to an older version signed anew is not.
    if (expectation.installedSignedAt && manifest.signedAt <= *expectation.installedSignedAt)
        return fail(QStringLiteral("发布清单 (版本 %1, 签名于 %2) 不比已安装的发布清单 (版本 %3, 签名于 %4) 新")
                        .arg(manifest.version, release::timeText(manifest.signedAt), expectation.installedVersion,
                             release::timeText(*expectation.installedSignedAt)));
    // The version decides only when there is no installed signed time. It is compared by number:
    // 1.10.0 is newer than 1.9.0, and 1.9.0 over 1.9.0 is refused. An installed version that is no
    // number is null and lets any version pass.
    const QVersionNumber installed = versionOf(expectation.installedVersion);
    if (!expectation.installedSignedAt && !installed.isNull() &&
        QVersionNumber::fromString(manifest.version) <= installed)
        return fail(QStringLiteral("发布清单的版本 %1 不比已安装的版本 %2 新")
                        .arg(manifest.version, expectation.installedVersion));
    if (manifest.expiresAt && *manifest.expiresAt < expectation.now)
        return fail(QStringLiteral("发布清单已于 %1 过期").arg(release::timeText(*manifest.expiresAt)));

    accepted = manifest;
    manifestAccepted = true;
    // Files verified under an earlier manifest do not count for this one.
    verified.clear();
    logInfo(
        QStringLiteral("发布清单签名验证通过: 版本 %1, %2 个文件").arg(accepted.version).arg(accepted.files.size()));
    return true;
}

bool ReleaseCheck::checkOffered(const QStringList &paths)
{
    if (hasFailed())
        return false;
    for (const QString &path : paths) {
        if (isManifestOrSignature(path))
            continue;
        if (!manifestAccepted || !accepted.find(path))
            return fail(QStringLiteral("文件未列在发布清单中: ") + path);
    }
    return true;
}

// Starts the one transfer that addData and finishFile carry on; they are tied to it by path, so
// files have to come one after another.
bool ReleaseCheck::beginFile(const QString &path, qint64 announcedSize, bool tentative)
{
    if (hasFailed())
        return false;
    transfer.path = path;
    transfer.entry = nullptr;
    transfer.received = 0;
    // The manifest and its signature are never tentative, so refusing either fails the check.
    transfer.tentative = tentative && !isManifestOrSignature(path);
    transfer.refusal.clear();
    transfer.hash.reset();
    if (isManifestOrSignature(path) && manifestAccepted) {
        // Taken once, before the files: a second copy would replace what was verified.
        return fail(QStringLiteral("文件未列在发布清单中: ") + path);
    }
    if (isManifestOrSignature(path)) {
        // Fetched before there is anything to check them against; bounded so that they cannot fill the disk.
        transfer.limit = path == release::ManifestPath ? release::MaxManifestBytes : release::MaxSignatureBytes;
    } else {
        transfer.entry = manifestAccepted ? accepted.find(path) : nullptr;
        if (!transfer.entry)
            return fail(QStringLiteral("文件未列在发布清单中: ") + path);
        transfer.limit = transfer.entry->size;
    }
    // For a listed file the limit is its exact size: with 1000 listed, an announced 999 or 1001 is
    // refused. An announced -1 passes here, and finishFile compares the bytes counted. For the
    // manifest and signature the limit is only an upper bound.
    if (announcedSize > transfer.limit || (transfer.entry && announcedSize >= 0 && announcedSize != transfer.limit))
        return refuseTransfer(QStringLiteral("文件大小与发布清单不符: %1 (清单 %2 字节, 服务器声明 %3 字节)")
                                  .arg(path)
                                  .arg(transfer.limit)
                                  .arg(announcedSize));
    return true;
}

bool ReleaseCheck::addData(const QString &path, const QByteArray &data)
{
    if (hasFailed())
        return false;
    if (path != transfer.path)
        return fail(QStringLiteral("文件未列在发布清单中: ") + path);
    // Counted before hashing, so a block that goes beyond the limit ends the transfer without
    // reaching the hash.
    transfer.received += data.size();
    if (transfer.received > transfer.limit)
        return refuseTransfer(
            QStringLiteral("文件超出发布清单中的大小: %1 (清单 %2 字节)").arg(path).arg(transfer.limit));
    if (transfer.entry)
        transfer.hash.addData(data);
    return true;
}

bool ReleaseCheck::finishFile(const QString &path)
{
    if (hasFailed())
        return false;
    if (path != transfer.path)
        return fail(QStringLiteral("文件未列在发布清单中: ") + path);
    // Cleared before the verdict, so that more data or a second finish for this path fails until
    // beginFile names it again.
    transfer.path.clear();
    // The manifest and signature have no entry: acceptManifest judges them from disk, and they do
    // not enter verified.
    if (!transfer.entry)
        return true;
    // Catches a short file, such as 990 of 1000 bytes; addData has already refused any excess.
    // Coming before the digest, it spares the wait for the worker.
    if (transfer.received != transfer.entry->size)
        return refuseTransfer(QStringLiteral("文件大小与发布清单不符: %1 (清单 %2 字节, 收到 %3 字节)")
                                  .arg(path)
                                  .arg(transfer.entry->size)
                                  .arg(transfer.received));
    if (transfer.hash.result() != transfer.entry->sha256)
        return refuseTransfer(QStringLiteral("文件内容与发布清单不符: ") + path);
    verified.insert(path);
    return true;
}

bool ReleaseCheck::checkRest()
{
    if (hasFailed())
        return false;
    if (!manifestAccepted)
        return fail(QStringLiteral("缺少发布清单 ") + release::ManifestPath);
    // What the replace step will copy: every file it finds in the download must be one verified on arrival.
    QStringList downloaded;
    // When the download folder is the installation itself, a walk would meet installed files that
    // this run did not fetch, so only the second loop applies.
    if (!folders.downloadIsInstallation())
        collectFiles(folders.temporary, QString(), downloaded);
    for (const QString &path : qAsConst(downloaded)) {
        if (!isManifestOrSignature(path) && !verified.contains(path))
            return fail(QStringLiteral("文件未列在发布清单中: ") + path);
    }
    // No mix of old and new: what is not downloaded must already be installed as listed.
    for (const ReleaseFile &file : accepted.files) {
        if (verified.contains(file.path))
            continue;
        QByteArray digest;
        // A size of -1 equals no listed size, since the parser takes digits only.
        qint64 size = -1;
        const QString installed = installedPathOf(folders, file.path);
        if (!QFileInfo(installed).isFile() || !sha256OfFile(installed, digest, size) || size != file.size ||
            digest != file.sha256)
            return fail(QStringLiteral("已安装的文件与发布清单不符，且未随更新下载: ") + file.path);
    }
    return true;
}

// Reads the manifest from disk instead of using accepted, so configure has to come before it but
// acceptManifest need not.
bool ReleaseCheck::recheckFile(const QString &path)
{
    ReleaseManifest manifest;
    if (!readSignedManifest(projectType, manifest))
        return false;
    const ReleaseFile *entry = manifest.find(path);
    if (!entry)
        return fail(QStringLiteral("文件未列在发布清单中: ") + path);
    QByteArray digest;
    qint64 size = -1;
    if (!sha256OfFile(folders.temporary + path, digest, size) || size != entry->size || digest != entry->sha256)
        return fail(QStringLiteral("文件内容与发布清单不符: ") + path);
    return true;
}

// Starts from the configured text and replaces it only by a strictly higher number: "1.2.0",
// "1.10.0" and "1.9.0" give "1.10.0". A configured text that is no number is returned only if
// neither candidate has one.
QString ReleaseCheck::installedVersion(const WorkFolders &folders, const QString &configuredVersion)
{
    QString best = configuredVersion.trimmed();
    const auto consider = [&best](const QString &candidate) {
        const QVersionNumber number = versionOf(candidate);
        if (!number.isNull() && (versionOf(best).isNull() || number > versionOf(best)))
            best = candidate.trimmed();
    };
    const QString versionFile = folders.application + QStringLiteral("update/update.ini");
    if (ConfigStore::holdsOnlyPlainValues(versionFile))
        consider(QSettings(versionFile, QSettings::IniFormat).value(QStringLiteral("Version/Version")).toString());
    QByteArray text;
    ReleaseManifest installed;
    QString ignored;
    if (readSmallFile(folders.application + release::ManifestPath, release::MaxManifestBytes, text) &&
        release::parseManifest(text, installed, ignored))
        consider(installed.version);
    return best;
}

// A manifest of another project type counts as none, which makes acceptManifest fall back to
// comparing versions.
std::optional<QDateTime> ReleaseCheck::installedSignedAt(const WorkFolders &folders, int projectType)
{
    QByteArray text;
    ReleaseManifest installed;
    QString ignored;
    if (readSmallFile(folders.application + release::ManifestPath, release::MaxManifestBytes, text) &&
        release::parseManifest(text, installed, ignored) && installed.projectType == projectType)
        return installed.signedAt;
    return std::nullopt;
}

QString ReleaseCheck::installedPathOf(const WorkFolders &folders, const QString &path)
{
    // Only the top-level name is redirected; "bin/update.ini" keeps its place.
    if (path == QLatin1String("update.ini"))
        return folders.application + QStringLiteral("update/update.ini");
    return folders.application + path;
}

QString ReleaseCheck::joinTcpPath(const QString &filePath, const QString &fileName)
{
    return filePath.isEmpty() ? fileName : filePath + QLatin1Char('/') + fileName;
}
