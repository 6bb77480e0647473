/*
 * Turns the records of the update protocol into fixed little-endian byte layouts and back. A
 * sender builds a payload with one of the make functions and frames it with makePacket; a receiver
 * asks peekFrame about its buffered bytes until a packet is complete, then hands the payload to
 * the matching parser. Builder and parser of a layout repeat the same offsets, so a change to one
 * must be made in the other. No state is kept between calls, and the parsers of fixed layouts
 * check the payload's size before they read it.
 */
#include "protocol/protocol.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace {

// The 16 bytes of an installation's identity; empty when all zero (a client that sends none).
QByteArray identityField(const char *field)
{
    const QByteArray bytes(field, IdentityFieldWidth);
    return bytes.count('\0') == bytes.size() ? QByteArray() : bytes;
}

// The byte order is fixed here and does not follow the host: 0x12345678 goes out as 78 56 34 12.
// out needs no alignment, which matters for odd offsets such as 33 and 53.
void putU32(char *out, quint32 value)
{
    qToLittleEndian<quint32>(value, out);
}

quint32 getU32(const char *in)
{
    return qFromLittleEndian<quint32>(in);
}

} // namespace

void writeTextField(char *field, int width, const QString &text)
{
    // Width 0 has no byte for the closing zero, and a negative width would become a huge size_t in
    // memset.
    if (width <= 0)
        return;
    // Clearing the whole field supplies the closing zero and removes the rest of a longer text
    // written there before.
    std::memset(field, 0, static_cast<size_t>(width));
    const QByteArray utf8 = text.toUtf8();
    // Cut bytewise, also inside a multi-byte character: the field layout is fixed, the reader copes.
    const int count = std::min(utf8.size(), width - 1);
    // With width 32, a text of 40 bytes is cut to 31 and byte 31 stays zero.
    std::memcpy(field, utf8.constData(), static_cast<size_t>(count));
}

QString readTextField(const char *field, int width)
{
    if (width <= 0)
        return QString();
    // The search ends at width, so a field that a peer filled without a zero yields width bytes
    // and does not run on into the next field.
    const void *zero = std::memchr(field, 0, static_cast<size_t>(width));
    const int length = zero ? static_cast<int>(static_cast<const char *>(zero) - field) : width;
    return QString::fromUtf8(field, length);
}

QByteArray makePacketHeader(quint32 command, quint32 length, quint32 projectType)
{
    // Bytes 16 to 19, the reserved word, are not set below and go out as zero.
    char out[PacketHeaderSize] = {};
    putU32(out, PacketMagic);
    // The length counts the payload alone, without these 20 bytes. On the wire it stands before
    // the command, the reverse of the parameter order.
    putU32(out + 4, length);
    putU32(out + 8, command);
    putU32(out + 12, projectType);
    return QByteArray(out, PacketHeaderSize);
}

PacketHeader readPacketHeader(const char *data)
{
    PacketHeader header;
    header.magic = getU32(data);
    header.length = getU32(data + 4);
    header.command = getU32(data + 8);
    header.projectType = getU32(data + 12);
    header.reserved = getU32(data + 16);
    return header;
}

QByteArray makePacket(quint32 command, const QByteArray &payload, quint32 projectType)
{
    QByteArray packet = makePacketHeader(command, static_cast<quint32>(payload.size()), projectType);
    packet.append(payload);
    return packet;
}

FrameStatus peekFrame(const char *data, int size, quint32 maxLength, PacketHeader &header)
{
    if (size < PacketHeaderSize)
        return FrameStatus::Incomplete;
    header = readPacketHeader(data);
    // The magic is judged first: in a stream that lost its framing the length field means nothing.
    if (header.magic != PacketMagic)
        return FrameStatus::BadMagic;
    // Refusing before the wait for the rest keeps the caller from buffering towards an oversized
    // length.
    if (header.length > maxLength)
        return FrameStatus::TooLong;
    // Added in 64 bits, because a length of 0xFFFFFFFF plus 20 would wrap to 19 in 32 bits. A
    // payload of 8 bytes needs 28 in all; more bytes than that still count as complete, and the
    // surplus belongs to the next packet.
    if (static_cast<quint64>(size) < PacketHeaderSize + static_cast<quint64>(header.length))
        return FrameStatus::Incomplete;
    return FrameStatus::Complete;
}

QString FileEntry::filePath() const
{
    // An entry shorter than 180 bytes, such as a default one, gives an empty text instead of a
    // read past its end.
    return raw.size() >= FileEntrySize ? readTextField(raw.constData(), PathFieldWidth) : QString();
}

QString FileEntry::fileName() const
{
    return raw.size() >= FileEntrySize ? readTextField(raw.constData() + PathFieldWidth, NameFieldWidth) : QString();
}

VersionRequest makeVersionRequest(const QString &version, int projectType, const QString &clientName)
{
    VersionRequest request;
    // The struct's members have no initial values; without this the reserved bytes would go out as
    // stray memory and be read as an identity.
    std::memset(&request, 0, sizeof request);
    writeTextField(request.version, VersionFieldWidth, version);
    writeTextField(request.clientName, ClientNameFieldWidth,
                   clientName.isEmpty() ? QStringLiteral("Quorvel") : clientName);
    request.projectType = projectType;
    return request;
}

void setInstallationIdentity(VersionRequest &request, const QByteArray &identity)
{
    // Clearing first means that a call with an empty identity also withdraws one set earlier.
    std::memset(request.reserved, 0, sizeof request.reserved);
    if (identity.size() == IdentityFieldWidth)
        std::memcpy(request.reserved, identity.constData(), IdentityFieldWidth);
}

QByteArray serializeVersionRequest(const VersionRequest &request)
{
    // The fields are copied to their offsets one by one, 32 + 32 + 4 + 16 = 84 bytes, so that
    // projectType leaves in wire order and not in the host's.
    char out[VersionRequestSize] = {};
    std::memcpy(out, request.version, VersionFieldWidth);
    std::memcpy(out + 32, request.clientName, ClientNameFieldWidth);
    putU32(out + 64, static_cast<quint32>(request.projectType));
    std::memcpy(out + 68, request.reserved, sizeof request.reserved);
    return QByteArray(out, VersionRequestSize);
}

QByteArray makeFileRequest(const FileItem &file, const QByteArray &identity)
{
    QByteArray request = makeFileRequest(file);
    // The identity takes bytes 160 to 175, right after folder and name. The size test keeps the
    // request at 176 bytes, since replace would otherwise grow or shrink it.
    if (identity.size() == IdentityFieldWidth)
        request.replace(FileRequestSize - IdentityFieldWidth, IdentityFieldWidth, identity);
    return request;
}

QByteArray makeFileRequest(const FileItem &file)
{
    char out[FileRequestSize] = {};
    writeTextField(out, PathFieldWidth, file.filePath);
    writeTextField(out + PathFieldWidth, NameFieldWidth, file.fileName);
    return QByteArray(out, FileRequestSize);
}

QByteArray makeHeartbeat(qint64 msecsSinceEpoch)
{
    char out[HeartbeatPayloadSize] = {};
    qToLittleEndian<qint64>(msecsSinceEpoch, out);
    return QByteArray(out, HeartbeatPayloadSize);
}

VersionInfo parseVersionReply(const QByteArray &payload)
{
    VersionInfo info;
    // A short payload gives the default record, which reads like a reply without an update.
    if (payload.size() < VersionReplyHeaderSize)
        return info;
    const char *in = payload.constData();
    info.hasUpdate = in[0] != 0;
    info.version = readTextField(in + 1, VersionFieldWidth);
    info.productType = productTypeName(static_cast<qint32>(getU32(in + 33)));
    // Bytes 37 to 52, between product code and count, are not read; makeVersionReply leaves them
    // zero.
    const quint32 count = getU32(in + 53);
    // A count that promises more than the payload holds keeps the complete entries only.
    const quint32 complete = static_cast<quint32>((payload.size() - VersionReplyHeaderSize) / FileEntrySize);
    // The count is the peer's claim: 1000 entries announced with 400 bytes behind the header give
    // 400 / 180 = 2, and only those two are reserved and read.
    const quint32 entries = std::min(count, complete);
    info.files.reserve(static_cast<int>(entries));
    for (quint32 i = 0; i < entries; ++i) {
        const int offset = VersionReplyHeaderSize + FileEntrySize * static_cast<int>(i);
        info.files.append(FileEntry{payload.mid(offset, FileEntrySize)});
    }
    return info;
}

FileDataPacket parseFileData(const QByteArray &payload)
{
    FileDataPacket packet;
    if (payload.size() < FileDataHeaderSize)
        return packet;
    const char *in = payload.constData();
    packet.filePath = readTextField(in, PathFieldWidth);
    packet.fileName = readTextField(in + PathFieldWidth, NameFieldWidth);
    packet.fileSize = getU32(in + 160);
    packet.blockSize = getU32(in + 164);
    packet.isLast = in[168] != 0;
    packet.tail = getU32(in + 169);
    // The block is whatever follows the 173 header bytes; blockSize stays the sender's figure and
    // does not cut it.
    packet.data = QByteArray(in + FileDataHeaderSize, payload.size() - FileDataHeaderSize);
    return packet;
}

QString productTypeName(int code)
{
    switch (code) {
    case 1:
        return QStringLiteral("Vornix");
    case 2:
        return QStringLiteral("Halvine");
    case 3:
        return QStringLiteral("Pendric");
    case 4:
        return QStringLiteral("Ulmaro");
    case 5:
        return QStringLiteral("Corbette");
    case 6:
        return QStringLiteral("Mivessa");
    default:
        return QStringLiteral("Unknown");
    }
}

bool parseVersionRequest(const QByteArray &payload, VersionQuery &query)
{
    // A longer payload is accepted and its surplus ignored; on false the query is left untouched.
    if (payload.size() < VersionRequestSize)
        return false;
    const char *in = payload.constData();
    query.version = readTextField(in, VersionFieldWidth);
    query.clientName = readTextField(in + 32, ClientNameFieldWidth);
    query.projectType = static_cast<qint32>(getU32(in + 64));
    query.identity = identityField(in + 68);
    return true;
}

QByteArray fileRequestIdentity(const QByteArray &payload)
{
    return payload.size() < FileRequestSize ? QByteArray()
                                            : identityField(payload.constData() + FileRequestSize - IdentityFieldWidth);
}

bool parseFileRequest(const QByteArray &payload, FileItem &file)
{
    if (payload.size() < FileRequestSize)
        return false;
    file.filePath = readTextField(payload.constData(), PathFieldWidth);
    file.fileName = readTextField(payload.constData() + PathFieldWidth, NameFieldWidth);
    return true;
}

FileEntry makeFileEntry(const FileItem &file)
{
    // Folder and name fill 160 of the 180 bytes; the last 20 stay zero.
    char out[FileEntrySize] = {};
    writeTextField(out, PathFieldWidth, file.filePath);
    writeTextField(out + PathFieldWidth, NameFieldWidth, file.fileName);
    return FileEntry{QByteArray(out, FileEntrySize)};
}

QByteArray makeVersionReply(bool hasUpdate, const QString &version, int productTypeCode, const QVector<FileItem> &files)
{
    char out[VersionReplyHeaderSize] = {};
    out[0] = hasUpdate ? 1 : 0;
    writeTextField(out + 1, VersionFieldWidth, version);
    putU32(out + 33, static_cast<quint32>(productTypeCode));
    // This must equal the number of entries appended below: two files make a reply of 57 + 2 * 180
    // = 417 bytes.
    putU32(out + 53, static_cast<quint32>(files.size()));
    QByteArray bytes;
    bytes.reserve(VersionReplyHeaderSize + FileEntrySize * files.size());
    bytes.append(out, VersionReplyHeaderSize);
    for (const FileItem &file : files)
        bytes.append(makeFileEntry(file).raw);
    return bytes;
}

QByteArray makeFileDataHeader(const FileItem &file, quint32 fileSize, quint32 blockSize, bool isLast)
{
    // The four bytes at offset 169, which parseFileData returns as tail, stay zero.
    char out[FileDataHeaderSize] = {};
    writeTextField(out, PathFieldWidth, file.filePath);
    writeTextField(out + PathFieldWidth, NameFieldWidth, file.fileName);
    putU32(out + 160, fileSize);
    putU32(out + 164, blockSize);
    out[168] = isLast ? 1 : 0;
    return QByteArray(out, FileDataHeaderSize);
}

QByteArray makeFileData(const FileItem &file, quint32 fileSize, const QByteArray &block, bool isLast)
{
    QByteArray bytes = makeFileDataHeader(file, fileSize, static_cast<quint32>(block.size()), isLast);
    bytes.append(block);
    return bytes;
}

FileItem fileItemOf(const QString &relativePath)
{
    // Only the last slash divides: "bin/x64/a.dll" gives "bin/x64" and "a.dll", and a path without
    // a slash gets an empty folder.
    const int slash = relativePath.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return {QString(), relativePath};
    return {relativePath.left(slash), relativePath.mid(slash + 1)};
}

bool fitsFileFields(const QString &relativePath)
{
    const FileItem item = fileItemOf(relativePath);
    // Bytes are counted, not characters: a name of ten three-byte characters takes 30 and fits,
    // one of eleven takes 33 and does not.
    return item.filePath.toUtf8().size() < PathFieldWidth && item.fileName.toUtf8().size() < NameFieldWidth;
}

QString fileFieldLimits()
{
    return QStringLiteral("its folder may take %1 bytes and its name %2 bytes of UTF-8")
        .arg(PathFieldWidth - 1)
        .arg(NameFieldWidth - 1);
}

FileItem droppedListItem(const QString &clientVersion)
{
    return {DroppedListFolder, clientVersion};
}

QByteArray makeDroppedList(const QStringList &paths)
{
    QByteArray text;
    for (const QString &path : paths)
        text += path.toUtf8() + '\n';
    return text;
}

QStringList parseDroppedList(const QByteArray &text)
{
    QStringList paths;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        // The split leaves an empty piece after the final LF, and a single one for an empty text,
        // so an empty list comes back empty.
        if (!line.isEmpty())
            paths.append(QString::fromUtf8(line));
    }
    return paths;
}
