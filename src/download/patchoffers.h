// What both channels do with a release's patch list: fetch it (and its signature when releases are signed) in the
// check, take it only when it is sound, and offer each listed download the patches made from its installed file.
// A list that is missing, unsigned or malformed means no patches: the whole files come as before.
#pragma once

#include "base/workfolders.h"
#include "download/bodysink.h"
#include "release/patchlist.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class ReleaseCheck;
struct DownloadItem;

namespace patchoffers {

// Brings a file of the version's folder into content, at most maxBytes; false when the server has none.
using FetchBytes = std::function<bool(const QString &releasePath, qint64 maxBytes, QByteArray &content)>;

// The patch list of the release on offer; empty when patches are turned off ([Update] Patches), when the
// server has none, or when it is not sound (check, when active, verifies its signature). Logs one line
// when a list is there but refused.
QVector<PatchEntry> fetchList(const FetchBytes &fetch, const ReleaseCheck *check);

// Whether a patch list can help a download of these paths: only when one of them is installed as a file of at
// least MinBaseBytes (update-publish keeps no patch that saves less), so that a download of new or tiny files asks
// the server for nothing more.
constexpr qint64 MinBaseBytes = 1024;
bool mayHelp(const QStringList &paths, const WorkFolders &folders);

// Gives each item the patches made from the file installed at its path.
void offer(QVector<DownloadItem> &items, const QVector<PatchEntry> &entries, const WorkFolders &folders);

} // namespace patchoffers

// A body kept in memory, bounded: for the small files of the check that are read, not installed.
class BytesSink : public BodySink
{
public:
    explicit BytesSink(qint64 maxBytes) : maxBytes(maxBytes) {}

    BodyVerdict beginBody(const BodyStart &start) override;
    BodyVerdict appendBody(const QByteArray &bytes) override;
    BodyVerdict endBody() override;
    QString refusalText() const override { return QStringLiteral("文件超出长度上限"); }

    bool isComplete() const { return complete; }
    const QByteArray &content() const { return bytes; }

private:
    qint64 maxBytes;
    QByteArray bytes;
    bool complete = false;
};
