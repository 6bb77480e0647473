/*
 * Fetches the dropped-file list through the client's ordinary file download, with an in-memory
 * sink attached for that one call, and parses the gathered bytes once the transfer has completed.
 */
#include "tcp/droppedlistfetch.h"

#include "download/bodysink.h"
#include "protocol/protocol.h"
#include "tcp/tcpclient.h"

namespace {

class MemorySink : public BodySink
{
public:
    BodyVerdict beginBody(const BodyStart &start) override
    {
        bytes.clear();
        return start.length > MaxDroppedListBytes ? BodyVerdict::TooLarge : BodyVerdict::Stored;
    }
    BodyVerdict appendBody(const QByteArray &block) override
    {
        // The stream may outgrow its announced length, so the running sum is checked too: exactly
        // 16777216 bytes pass, one more is refused.
        if (bytes.size() + block.size() > MaxDroppedListBytes)
            return BodyVerdict::TooLarge;
        bytes += block;
        return BodyVerdict::Stored;
    }
    BodyVerdict endBody() override { return BodyVerdict::Stored; }
    QString refusalText() const override { return QStringLiteral("删除清单过大"); }

    QByteArray bytes;
};

} // namespace

std::optional<QStringList> fetchDroppedList(QUpdateTcpClient &client, const QString &clientVersion, int timeoutMs)
{
    const FileItem item = droppedListItem(clientVersion);
    if (clientVersion.isEmpty() || clientVersion.contains(QLatin1Char('/')) ||
        !fitsFileFields(item.filePath + QLatin1Char('/') + item.fileName))
        return std::nullopt;
    MemorySink sink;
    client.setBodySink(&sink);
    const bool received = client.downloadFile(item, timeoutMs);
    // The sink lives on this stack frame, so it is detached before either return.
    client.setBodySink(nullptr);
    if (!received)
        return std::nullopt;
    return parseDroppedList(sink.bytes);
}
