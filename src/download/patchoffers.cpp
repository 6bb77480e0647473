/*
 * Decides whether a download may use patches and hands each item its offers. fetchList turns the
 * server's list into entries, mayHelp tells from the installed files whether a list is of use, and
 * offer attaches the matching entries. BytesSink holds a small body in memory.
 */
#include "download/patchoffers.h"

#include "base/logging.h"
#include "config/configstore.h"
#include "download/downloadsession.h"
#include "download/patchedfile.h"
#include "release/releasecheck.h"

#include <QFileInfo>

namespace patchoffers {

QVector<PatchEntry> fetchList(const FetchBytes &fetch, const ReleaseCheck *check)
{
    if (!ConfigStore::instance().usesPatches())
        return {};
    QByteArray text;
    if (!fetch(patches::ListPath, patches::MaxListBytes, text))
        return {};
    QByteArray signature;
    // The signature covers the raw text, so it is verified before parsing. Without an active check
    // it isn't even fetched.
    if (check && check->isActive() &&
        (!fetch(patches::SignaturePath, 1024, signature) || !check->isSignedText(text, signature))) {
        logWarn(QStringLiteral("补丁清单未通过签名验证，不使用补丁"));
        return {};
    }
    QVector<PatchEntry> entries;
    QString error;
    if (!patches::parseList(text, entries, error)) {
        logWarn(QStringLiteral("补丁清单格式错误，不使用补丁: ") + error);
        return {};
    }
    logInfo(QStringLiteral("补丁清单: %1 个补丁").arg(entries.size()));
    return entries;
}

bool mayHelp(const QStringList &paths, const WorkFolders &folders)
{
    if (!ConfigStore::instance().usesPatches())
        return false;
    for (const QString &path : paths) {
        const QFileInfo installed(ReleaseCheck::installedPathOf(folders, path));
        // isFile follows symbolic links, hence the separate test. A file of 1023 bytes does not
        // count, one of 1024 does.
        if (installed.isFile() && !installed.isSymLink() && installed.size() >= MinBaseBytes)
            return true;
    }
    return false;
}

void offer(QVector<DownloadItem> &items, const QVector<PatchEntry> &entries, const WorkFolders &folders)
{
    if (entries.isEmpty())
        return;
    // Replaces earlier offers; an item without a match ends up with none.
    for (DownloadItem &item : items)
        item.patches =
            PatchedFile::offersFor(entries, item.path, item.md5, ReleaseCheck::installedPathOf(folders, item.path));
}

} // namespace patchoffers

BodyVerdict BytesSink::beginBody(const BodyStart &start)
{
    bytes.clear();
    complete = false;
    // An unannounced, negative length passes here and is bounded by appendBody.
    return start.length > maxBytes ? BodyVerdict::TooLarge : BodyVerdict::Stored;
}

BodyVerdict BytesSink::appendBody(const QByteArray &more)
{
    // Tested before appending: with a limit of 1024 and 1000 bytes held, 24 more fit and 25 are
    // refused.
    if (bytes.size() + more.size() > maxBytes)
        return BodyVerdict::TooLarge;
    bytes += more;
    return BodyVerdict::Stored;
}

BodyVerdict BytesSink::endBody()
{
    complete = true;
    return BodyVerdict::Stored;
}
