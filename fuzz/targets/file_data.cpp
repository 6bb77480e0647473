// The file-data decoder: the block is exactly the bytes after the 173-byte header, the header fields are the
// bytes at their offsets, names the writer accepts lie inside the temporary folder, and a packet built again
// from the decoded record decodes to the same record.
#include "fuzzsupport.h"

#include "pathchecks.h"
#include "protocol/protocol.h"

#include <QtEndian>

int fuzzFileData(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    const QByteArray payload = QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const FileDataPacket packet = parseFileData(payload);

    if (payload.size() < FileDataHeaderSize) {
        FUZZ_CHECK(packet.filePath.isEmpty() && packet.fileName.isEmpty() && packet.fileSize == 0 &&
                       packet.blockSize == 0 && !packet.isLast && packet.data.isEmpty(),
                   QStringLiteral("a short payload decodes to more than the default packet"));
        return 0;
    }
    const char *in = payload.constData();
    FUZZ_CHECK(packet.data == payload.mid(FileDataHeaderSize), QStringLiteral("the block is not the payload's tail"));
    FUZZ_CHECK(packet.fileSize == qFromLittleEndian<quint32>(in + 160) &&
                   packet.blockSize == qFromLittleEndian<quint32>(in + 164) && packet.isLast == (in[168] != 0) &&
                   packet.tail == qFromLittleEndian<quint32>(in + 169),
               QStringLiteral("a header field is not read from its offset"));
    FUZZ_CHECK(packet.filePath.toUtf8().size() <= 3 * PathFieldWidth &&
                   packet.fileName.toUtf8().size() <= 3 * NameFieldWidth,
               QStringLiteral("a text reaches beyond its field"));
    checkWriterDestination(packet.filePath, packet.fileName);

    const FileItem item{packet.filePath, packet.fileName};
    if (item.filePath.toUtf8().size() < PathFieldWidth && item.fileName.toUtf8().size() < NameFieldWidth) {
        const FileDataPacket again = parseFileData(makeFileData(item, packet.fileSize, packet.data, packet.isLast));
        FUZZ_CHECK(again.filePath == packet.filePath && again.fileName == packet.fileName &&
                       again.fileSize == packet.fileSize && again.isLast == packet.isLast &&
                       again.data == packet.data && again.blockSize == static_cast<quint32>(packet.data.size()),
                   QStringLiteral("the rebuilt packet decodes differently"));
    }
    return 0;
}
