// The update server's request path: a client's byte stream, framed and answered by the server's pure request
// function over a small release folder. Every answer is one whole packet that echoes the request's project type;
// a version reply names the latest version, says "update" exactly when that version is newer, and lists only files
// that the same server then serves under the listed names; a file is served only under the name it was asked
// for; and the byte stream of all answers, files cut into blocks, is whole packets whose blocks add up to each
// file's content.
#include "fuzzsupport.h"

#include "protocol/protocol.h"
#include "server/releasecatalogue.h"
#include "server/requestanswer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <memory>

namespace {

void put(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    fuzzWriteFile(path, bytes);
}

// Project type 3 has its latest release 2.0 beside the older 1.0; type 1 a single release; type 2 names an
// unusable version.
const ReleaseCatalogue &catalogue()
{
    static const std::shared_ptr<ReleaseCatalogue> loaded = [] {
        const QString root = fuzzScratchFolder() + QStringLiteral("/server_request/releases/");
        put(root + QStringLiteral("3/latest.txt"), "2.0\n");
        put(root + QStringLiteral("3/2.0/update.exe"), "new tool");
        put(root + QStringLiteral("3/2.0/a.dll"), "same in both");
        put(root + QStringLiteral("3/2.0/plugins/b.bin"), "changed");
        put(root + QStringLiteral("3/2.0/plugins/empty.txt"), "");
        put(root + QStringLiteral("3/1.0/a.dll"), "same in both");
        put(root + QStringLiteral("3/1.0/plugins/b.bin"), "old");
        put(root + QStringLiteral("1/latest.txt"), "1.5");
        put(root + QStringLiteral("1/1.5/x.txt"), "x");
        put(root + QStringLiteral("2/latest.txt"), "../3\n");
        put(root + QStringLiteral("outside.txt"), "not part of any release");
        QStringList problems;
        QStringList notes;
        return loadCatalogue(root, problems, notes);
    }();
    FUZZ_CHECK(loaded && loaded->release(3) && loaded->release(1), QStringLiteral("the release folder did not load"));
    return *loaded;
}

QByteArray contentOf(const ServedFile &file)
{
    QFile opened(QFile::decodeName(file.localPath));
    FUZZ_CHECK(opened.open(QIODevice::ReadOnly), opened.fileName());
    return opened.readAll();
}

// What the client receives for an answer: its packet, then the shared body of a version reply.
QByteArray sentBytes(const RequestAnswer &answer)
{
    return answer.packet + answer.body;
}

void checkWholePacket(const RequestAnswer &answer)
{
    PacketHeader header;
    const QByteArray sent = sentBytes(answer);
    FUZZ_CHECK(peekFrame(sent.constData(), sent.size(), MaxPacketLength, header) == FrameStatus::Complete &&
                   PacketHeaderSize + static_cast<qint64>(header.length) == sent.size(),
               QStringLiteral("an answer of %1 bytes is not one whole packet").arg(sent.size()));
    FUZZ_CHECK(header.projectType == answer.projectType, QStringLiteral("the project type is not echoed"));
}

void checkVersionAnswer(const RequestAnswer &answer, const QByteArray &payload)
{
    VersionQuery query;
    if (answer.kind == RequestAnswer::SendError || !parseVersionRequest(payload, query))
        return;
    const LoadedRelease *release = catalogue().release(query.projectType);
    FUZZ_CHECK(release, QStringLiteral("a version reply without a release"));
    const VersionInfo info = parseVersionReply(sentBytes(answer).mid(PacketHeaderSize));
    FUZZ_CHECK(info.version == release->version, info.version);
    FUZZ_CHECK(info.hasUpdate == isNewerVersion(release->version, query.version),
               QStringLiteral("client %1, latest %2").arg(query.version, release->version));
    for (const FileEntry &entry : info.files) {
        PacketHeader header;
        header.command = CmdFileDownload;
        header.projectType = static_cast<quint32>(query.projectType);
        const QByteArray request = makeFileRequest(entry.item());
        const RequestAnswer served = answerRequest(catalogue(), header, request.constData(), request.size());
        FUZZ_CHECK(served.kind == RequestAnswer::StreamFile && served.file &&
                       served.file->item.filePath == entry.filePath() && served.file->item.fileName == entry.fileName(),
                   QStringLiteral("listed but not served: %1/%2").arg(entry.filePath(), entry.fileName()));
    }
}

void checkFileAnswer(const RequestAnswer &answer, const QByteArray &payload)
{
    if (answer.kind != RequestAnswer::StreamFile)
        return;
    FileItem asked;
    FUZZ_CHECK(answer.file && parseFileRequest(payload, asked), QStringLiteral("a file served for no request"));
    FUZZ_CHECK(answer.file->item.filePath == asked.filePath && answer.file->item.fileName == asked.fileName,
               QStringLiteral("asked for %1/%2, served %3/%4")
                   .arg(asked.filePath, asked.fileName, answer.file->item.filePath, answer.file->item.fileName));
    const QString canonicalRoot = QFileInfo(catalogue().root).canonicalFilePath() + QLatin1Char('/');
    FUZZ_CHECK(QFileInfo(QFile::decodeName(answer.file->localPath)).canonicalFilePath().startsWith(canonicalRoot),
               QFile::decodeName(answer.file->localPath));
}

// The stream that a client would receive: whole packets, and each file's blocks add up to its content.
void checkAnswerStream(const QByteArray &output, const QVector<const ServedFile *> &streamed)
{
    int offset = 0;
    int fileIndex = 0;
    QByteArray received;
    while (offset < output.size()) {
        PacketHeader header;
        FUZZ_CHECK(peekFrame(output.constData() + offset, output.size() - offset, MaxPacketLength, header) ==
                       FrameStatus::Complete,
                   QStringLiteral("the answer stream breaks at byte %1").arg(offset));
        const QByteArray payload = output.mid(offset + PacketHeaderSize, static_cast<int>(header.length));
        offset += PacketHeaderSize + static_cast<int>(header.length);
        if (header.command != CmdFileData)
            continue;
        FUZZ_CHECK(fileIndex < streamed.size(), QStringLiteral("more files than were asked for"));
        const ServedFile &file = *streamed.at(fileIndex);
        const FileDataPacket block = parseFileData(payload);
        FUZZ_CHECK(block.filePath == file.item.filePath && block.fileName == file.item.fileName &&
                       block.blockSize == static_cast<quint32>(block.data.size()) &&
                       block.fileSize == static_cast<quint32>(file.size),
                   QStringLiteral("a block of %1/%2 is mislabelled").arg(file.item.filePath, file.item.fileName));
        received += block.data;
        if (block.isLast) {
            FUZZ_CHECK(received == contentOf(file),
                       QStringLiteral("%1/%2 arrives changed").arg(file.item.filePath, file.item.fileName));
            received.clear();
            ++fileIndex;
        }
    }
    FUZZ_CHECK(fileIndex == streamed.size() && received.isEmpty(), QStringLiteral("a file was not sent whole"));
}

} // namespace

int fuzzServerRequest(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    const ReleaseCatalogue &served = catalogue();
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<int>(size));
    QVector<const ServedFile *> streamed;
    int offset = 0;
    while (offset < input.size()) {
        const FramedRequest framed = frameRequest(input.constData() + offset, input.size() - offset);
        if (framed.status != FramedRequest::Whole)
            break;
        const QByteArray payload = input.mid(offset + PacketHeaderSize, static_cast<int>(framed.header.length));
        offset += framed.size;
        const RequestAnswer answer = answerRequest(served, framed.header, payload.constData(), payload.size());
        if (answer.kind == RequestAnswer::Send || answer.kind == RequestAnswer::SendError)
            checkWholePacket(answer);
        if (answer.kind == RequestAnswer::StreamFile) {
            FUZZ_CHECK(answer.projectType == framed.header.projectType, QStringLiteral("the project type"));
            streamed.append(answer.file);
        }
        if (framed.header.command == CmdVersionCheck)
            checkVersionAnswer(answer, payload);
        else if (framed.header.command == CmdFileDownload)
            checkFileAnswer(answer, payload);
    }
    // Small blocks, so that files of a few bytes are cut too.
    checkAnswerStream(answerAll(served, input, 3), streamed);
    return 0;
}
