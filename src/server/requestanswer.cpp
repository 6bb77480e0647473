/*
 * Turns the bytes of one request into a RequestAnswer. frameRequest tells whether a whole request
 * stands at the head of a buffer, answerRequest then picks the handler by command, and
 * versionAnswer or fileAnswer looks the result up in the catalogue. Small answers come back as a
 * packet and a body to send one after the other. A file comes back as a pointer into the
 * catalogue, which must stay alive while the sender streams it, one writeBlockHeader per block.
 * answerAll runs the same steps over a buffer and reads the files itself.
 */
#include "server/requestanswer.h"

#include "server/fleetplan.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// The packet carries no payload: the client learns only that the request failed, and the reason
// goes to the log.
RequestAnswer errorAnswer(quint32 projectType, const QString &log)
{
    RequestAnswer answer;
    answer.kind = RequestAnswer::SendError;
    answer.packet = makePacket(CmdError, QByteArray(), projectType);
    answer.projectType = projectType;
    answer.log = log;
    return answer;
}

// A request whose payload does not parse as what the command asks for.
RequestAnswer malformedAnswer(quint32 projectType, const QString &request, const QByteArray &payload)
{
    return errorAnswer(projectType,
                       QStringLiteral("%1 with a %2-byte payload -> error").arg(request).arg(payload.size()));
}

// projectType comes from the request's header and is echoed, while releaseType is the one looked
// up. In a version check that one comes from the payload, so the two can differ.
RequestAnswer noReleaseAnswer(quint32 projectType, const QString &asked, qint64 releaseType)
{
    return errorAnswer(projectType, asked + QStringLiteral("error: no release for project type %1").arg(releaseType));
}

RequestAnswer versionAnswer(const ReleaseCatalogue &catalogue, quint32 projectType, const QByteArray &payload)
{
    VersionQuery query;
    if (!parseVersionRequest(payload, query))
        return malformedAnswer(projectType, QStringLiteral("version check"), payload);
    const QString asked = QStringLiteral("version check type=%1 version=\"%2\" client=\"%3\" -> ")
                              .arg(query.projectType)
                              .arg(query.version, query.clientName);
    const LoadedRelease *release = catalogue.release(query.projectType);
    if (!release)
        return noReleaseAnswer(projectType, asked, query.projectType);

    RequestAnswer answer;
    answer.kind = RequestAnswer::Send;
    answer.projectType = projectType;
    // The header's length already counts the payload, so packet and body must go out back to back
    // with nothing between them.
    const auto reply = [&](const QByteArray &payload) {
        answer.packet = makePacketHeader(CmdVersionReply, static_cast<quint32>(payload.size()), projectType);
        answer.body = payload;
    };
    // From here on everything is taken from offer.release, not from release: version, reply and
    // count have to belong to the same release.
    const Offer offer = offerFor(*release, query.version, query.identity);
    const LoadedRelease *offered = offer.release;
    if (!offer.update) {
        reply(offered->upToDateReply);
        answer.log = asked + QStringLiteral("up to date (%1)").arg(offered->version);
        return answer;
    }
    // The match is by exact text, so "1.2" does not find a kept "1.2.0". Without a match it is
    // unknown what the client holds, and it gets the full list.
    const auto kept = offered->replyForKept.constFind(query.version);
    if (kept != offered->replyForKept.constEnd()) {
        reply(kept.value());
        answer.log = asked + QStringLiteral("update %1, %2 of %3 files differ from %4")
                                 .arg(offered->version)
                                 .arg(offered->countForKept.value(query.version))
                                 .arg(offered->files.size())
                                 .arg(query.version);
        return answer;
    }
    reply(offered->fullReply);
    // The one arg call fills both places marked %2, so the line reads, for example, "12 of 12
    // files".
    answer.log = asked + QStringLiteral("update %1, %2 of %2 files").arg(offered->version).arg(offered->files.size());
    return answer;
}

// The generated list of the files the release dropped since the client's version, in one block.
RequestAnswer droppedListAnswer(const LoadedRelease &release, quint32 projectType, const FileItem &item,
                                const QString &asked)
{
    // In this request the name field holds a version text. It serves only as a key into the lists
    // built at load time.
    const auto list = release.droppedListForKept.constFind(item.fileName);
    if (list == release.droppedListForKept.constEnd())
        return errorAnswer(
            projectType,
            asked +
                QStringLiteral("error: no version folder %1 beside release %2").arg(item.fileName, release.version));
    RequestAnswer answer;
    answer.kind = RequestAnswer::Send;
    answer.projectType = projectType;
    // The stored payload already starts with its own file-data header, so only the packet header
    // is added.
    answer.packet = makePacketHeader(CmdFileData, static_cast<quint32>(list->size()), projectType);
    answer.body = *list;
    answer.log = asked + QStringLiteral("the files dropped since %1").arg(item.fileName);
    return answer;
}

RequestAnswer fileAnswer(const ReleaseCatalogue &catalogue, quint32 projectType, const QByteArray &payload)
{
    FileItem item;
    if (!parseFileRequest(payload, item))
        return malformedAnswer(projectType, QStringLiteral("file request"), payload);
    const QString asked =
        QStringLiteral("file type=%1 path=\"%2\" name=\"%3\" -> ").arg(projectType).arg(item.filePath, item.fileName);
    // The type is taken from the packet header here. One outside 1 to 6, also one the cast turns
    // negative, has no release.
    const LoadedRelease *latest = catalogue.release(static_cast<int>(projectType));
    if (!latest)
        return noReleaseAnswer(projectType, asked, projectType);
    // Chosen before any lookup, because the dropped lists and the file index both belong to one
    // particular release.
    const LoadedRelease *release = &servedRelease(*latest, fileRequestIdentity(payload));
    // This path is a marker for the generated list, not a folder to search, so it is tested before
    // the ordinary lookup.
    if (item.filePath == DroppedListFolder)
        return droppedListAnswer(*release, projectType, item, asked);
    // Only what the release lists is served: no path from a client ever reaches the file system.
    const bool plainName = !item.fileName.isEmpty() && !item.fileName.contains(QLatin1Char('/')) &&
                           !item.fileName.contains(QLatin1Char('\\'));
    // Path "update" and name "release.txt" form the key "update/release.txt"; an empty path leaves
    // the name alone. A name with a separator is refused first, otherwise an empty path with
    // "update/release.txt" as the name would find the same file.
    const int index =
        plainName ? release->byKey.value(
                        item.filePath.isEmpty() ? item.fileName : item.filePath + QLatin1Char('/') + item.fileName, -1)
                  : -1;
    if (index < 0)
        return errorAnswer(projectType,
                           asked + QStringLiteral("error: no such file in release %1").arg(release->version));
    RequestAnswer answer;
    answer.kind = RequestAnswer::StreamFile;
    answer.file = &release->files.at(index);
    answer.projectType = projectType;
    // Ends in "-> ": whoever streams the file completes the line with its size or with an error.
    answer.log = asked;
    return answer;
}

} // namespace

RequestAnswer answerRequest(const ReleaseCatalogue &catalogue, const PacketHeader &header, const char *payload,
                            int payloadSize)
{
    // Wraps the caller's buffer without copying, so it may be used only while this call runs.
    const QByteArray bytes = QByteArray::fromRawData(payload, payloadSize);
    switch (header.command) {
    case CmdHeartbeat: {
        RequestAnswer answer;
        answer.kind = RequestAnswer::Send;
        answer.projectType = header.projectType;
        // The heartbeat's payload is echoed. It is copied because the answer outlives the caller's
        // buffer.
        answer.packet = makePacket(CmdHeartbeatReply, QByteArray(payload, payloadSize), header.projectType);
        answer.log = QStringLiteral("heartbeat");
        return answer;
    }
    case CmdVersionCheck:
        return versionAnswer(catalogue, header.projectType, bytes);
    case CmdFileDownload:
        return fileAnswer(catalogue, header.projectType, bytes);
    default: {
        RequestAnswer answer;
        // kind keeps its default, Ignore, so the client gets no answer and the connection stays
        // open.
        answer.log = QStringLiteral("unknown command %1 ignored").arg(header.command);
        return answer;
    }
    }
}

FramedRequest frameRequest(const char *data, int size)
{
    FramedRequest framed;
    const FrameStatus status = peekFrame(data, size, MaxRequestLength, framed.header);
    switch (status) {
    case FrameStatus::Incomplete:
        break;
    case FrameStatus::Complete:
        framed.status = FramedRequest::Whole;
        // Counts the packet header as well, so it is the distance to the next request. The length
        // limit passed to peekFrame keeps the sum well within an int.
        framed.size = PacketHeaderSize + static_cast<int>(framed.header.length);
        break;
    case FrameStatus::BadMagic:
        framed.status = FramedRequest::Broken;
        framed.log = QStringLiteral("protocol error: wrong magic");
        break;
    case FrameStatus::TooLong:
        framed.status = FramedRequest::Broken;
        framed.log = QStringLiteral("protocol error: header announces %1 bytes").arg(framed.header.length);
        break;
    }
    return framed;
}

void writeBlockHeader(char *out, const ServedFile &file, quint32 fileSize, quint32 blockSize, bool isLast,
                      quint32 projectType)
{
    // Bytes not written below go out as zeros. Callers may pass uninitialised memory, which would
    // otherwise reach the client.
    std::memset(out, 0, BlockHeaderBytes);
    qToLittleEndian<quint32>(PacketMagic, out);
    // The length covers the file-data header and the block's bytes, but not the packet header
    // itself.
    qToLittleEndian<quint32>(static_cast<quint32>(FileDataHeaderSize) + blockSize, out + 4);
    qToLittleEndian<quint32>(CmdFileData, out + 8);
    qToLittleEndian<quint32>(projectType, out + 12);
    char *payload = out + PacketHeaderSize;
    std::memcpy(payload, file.nameFields.constData(),
                static_cast<size_t>(std::min<int>(file.nameFields.size(), PathFieldWidth + NameFieldWidth)));
    // Every block repeats the whole file's size, followed by its own size and the last-block flag.
    // A file of 10000 bytes in blocks of 4096 goes out as 4096, 4096 and 1808 bytes, each with
    // file size 10000, and only the third has the flag set.
    qToLittleEndian<quint32>(fileSize, payload + 160);
    qToLittleEndian<quint32>(blockSize, payload + 164);
    payload[168] = isLast ? 1 : 0;
}

QByteArray answerAll(const ReleaseCatalogue &catalogue, const QByteArray &input, int blockSize)
{
    QByteArray output;
    int offset = 0;
    while (offset < input.size()) {
        const FramedRequest framed = frameRequest(input.constData() + offset, input.size() - offset);
        // An incomplete or broken request ends the run; the answers gathered so far are still
        // returned.
        if (framed.status != FramedRequest::Whole)
            break;
        const RequestAnswer answer =
            answerRequest(catalogue, framed.header, input.constData() + offset + PacketHeaderSize,
                          static_cast<int>(framed.header.length));
        // Moved on before the answer is handled, so that the continue below cannot meet the same
        // request again.
        offset += framed.size;
        if (answer.kind == RequestAnswer::Send || answer.kind == RequestAnswer::SendError) {
            output += answer.packet + answer.body;
        } else if (answer.kind == RequestAnswer::StreamFile) {
            QFile file(QFile::decodeName(answer.file->localPath));
            if (!file.open(QIODevice::ReadOnly) || file.size() > 0xFFFFFFFFLL) {
                output += makePacket(CmdError, QByteArray(), answer.projectType);
                continue;
            }
            const quint32 size = static_cast<quint32>(file.size());
            quint32 sent = 0;
            // Runs at least once: an empty file is sent as one block of 0 bytes that is marked as
            // the last.
            do {
                // blockSize must be above zero, or sent would never reach the size. The last block
                // takes what is left.
                const quint32 count = std::min<quint32>(static_cast<quint32>(blockSize), size - sent);
                char header[BlockHeaderBytes];
                sent += count;
                writeBlockHeader(header, *answer.file, size, count, sent == size, answer.projectType);
                output.append(header, BlockHeaderBytes);
                output += file.read(count);
            } while (sent < size);
        }
    }
    return output;
}
