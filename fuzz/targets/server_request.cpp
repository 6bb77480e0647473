// The update server's request path: a client's byte stream, framed as the server frames it, each request
// answered from a small release folder. A version reply decodes, names the latest version and lists only files
// that the same server then serves; a file request is served only from inside the release's own folder.
#include "fuzzsupport.h"

#include "protocol/protocol.h"
#include "tcp/updateserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    fuzzWriteFile(path, bytes);
}

// Project type 3 has its latest release 2.0 beside the older 1.0; type 1 a single release; type 2 names an
// unusable version.
const QString &releaseRoot()
{
    static const QString root = [] {
        const QString made = fuzzScratchFolder() + QStringLiteral("/server_request/releases/");
        put(made + QStringLiteral("3/latest.txt"), "2.0\n");
        put(made + QStringLiteral("3/2.0/update.exe"), "new tool");
        put(made + QStringLiteral("3/2.0/a.dll"), "same in both");
        put(made + QStringLiteral("3/2.0/plugins/b.bin"), "changed");
        put(made + QStringLiteral("3/1.0/a.dll"), "same in both");
        put(made + QStringLiteral("3/1.0/plugins/b.bin"), "old");
        put(made + QStringLiteral("1/latest.txt"), "1.5");
        put(made + QStringLiteral("1/1.5/x.txt"), "x");
        put(made + QStringLiteral("2/latest.txt"), "../3\n");
        put(made + QStringLiteral("outside.txt"), "not part of any release");
        return made;
    }();
    return root;
}

bool insideCanonical(const QString &path, const QString &folder)
{
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    return QFileInfo(path).canonicalFilePath().startsWith(canonicalFolder);
}

void checkVersionRequest(const UpdateServer &server, const QByteArray &payload)
{
    VersionQuery query;
    if (!parseVersionRequest(payload, query)) {
        FUZZ_CHECK(payload.size() < VersionRequestSize, QStringLiteral("a whole version request refused"));
        return;
    }
    QByteArray reply;
    QString summary;
    UpdateServer::Release latest;
    QString error;
    const bool known = server.latestRelease(query.projectType, latest, error);
    if (!server.answerVersion(query, reply, summary)) {
        FUZZ_CHECK(!known, QStringLiteral("no answer for a known release: ") + summary);
        return;
    }
    FUZZ_CHECK(known, QStringLiteral("an answer without a release"));
    const VersionInfo info = parseVersionReply(reply);
    FUZZ_CHECK(info.version == latest.version, info.version);
    FUZZ_CHECK(info.hasUpdate == (query.version != latest.version), query.version);
    FUZZ_CHECK(info.files.size() * FileEntrySize + VersionReplyHeaderSize == reply.size(),
               QStringLiteral("the reply's count and size disagree"));
    for (const FileEntry &entry : info.files) {
        QString path;
        FUZZ_CHECK(server.resolveFile(query.projectType, entry.item(), path, error),
                   QStringLiteral("listed but not served: %1/%2: %3").arg(entry.filePath(), entry.fileName(), error));
    }
}

void checkFileRequest(const UpdateServer &server, quint32 projectType, const QByteArray &payload)
{
    FileItem item;
    if (!parseFileRequest(payload, item)) {
        FUZZ_CHECK(payload.size() < FileRequestSize, QStringLiteral("a whole file request refused"));
        return;
    }
    QString path;
    QString error;
    if (!server.resolveFile(static_cast<int>(projectType), item, path, error))
        return;
    UpdateServer::Release latest;
    FUZZ_CHECK(server.latestRelease(static_cast<int>(projectType), latest, error), error);
    FUZZ_CHECK(QFileInfo(path).isFile() && insideCanonical(path, latest.folder),
               QStringLiteral("\"%1\" + \"%2\" served from %3").arg(item.filePath, item.fileName, path));
}

} // namespace

int fuzzServerRequest(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    static const UpdateServer server(releaseRoot());
    const char *stream = reinterpret_cast<const char *>(data);
    size_t offset = 0;
    for (;;) {
        PacketHeader header;
        const FrameStatus status =
            peekFrame(stream + offset, static_cast<int>(size - offset), UpdateServer::MaxRequestLength, header);
        if (status != FrameStatus::Complete)
            break;
        const QByteArray payload(stream + offset + PacketHeaderSize, static_cast<int>(header.length));
        offset += PacketHeaderSize + header.length;
        if (header.command == CmdVersionCheck)
            checkVersionRequest(server, payload);
        else if (header.command == CmdFileDownload)
            checkFileRequest(server, header.projectType, payload);
    }
    return 0;
}
