// The binary protocol spoken with the TCP update server: packet frame, command codes, payload layouts, the
// records they decode into, and the pure builders and parsers between the two (used by client and server).
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

constexpr quint32 PacketMagic = 0x12345678u;

// A real block is at most a few MiB; a header announcing more comes from a broken or hostile peer, and
// buffering for it would grow without bound.
constexpr quint32 MaxPacketLength = 64u * 1024u * 1024u;

enum Command : quint32 {
    CmdHeartbeat = 1,
    CmdVersionCheck = 2,
    CmdFileDownload = 3,
    CmdHeartbeatReply = 0x8001,
    CmdVersionReply = 0x8002,
    CmdFileData = 0x8003,
    CmdError = 0xFFFF,
};

// Sizes and field widths of the payload layouts.
constexpr int PacketHeaderSize = 20;
constexpr int HeartbeatPayloadSize = 8;
constexpr int VersionRequestSize = 84;
constexpr int FileRequestSize = 176;
constexpr int VersionReplyHeaderSize = 57;
constexpr int FileEntrySize = 180;
constexpr int FileDataHeaderSize = 173;
constexpr int VersionFieldWidth = 32;
constexpr int ClientNameFieldWidth = 32;
constexpr int PathFieldWidth = 128;
constexpr int NameFieldWidth = 32;
// An installation's identity for staged roll-outs: the version request's reserved bytes, a file request's last.
constexpr int IdentityFieldWidth = 16;

// The 20-byte frame in front of every payload.
struct PacketHeader
{
    quint32 magic = PacketMagic;
    quint32 length = 0;
    quint32 command = 0;
    quint32 projectType = 0;
    quint32 reserved = 0;
};

// Fixed-width text field: at most width - 1 bytes of UTF-8, zero-filled, so the last byte is always zero.
// The reader stops at the first zero byte and never looks beyond width bytes.
void writeTextField(char *field, int width, const QString &text);
QString readTextField(const char *field, int width);

// Packet framing. readPacketHeader needs PacketHeaderSize readable bytes at data.
QByteArray makePacketHeader(quint32 command, quint32 length, quint32 projectType);
PacketHeader readPacketHeader(const char *data);
QByteArray makePacket(quint32 command, const QByteArray &payload, quint32 projectType);

// Judges the packet at the head of size received bytes: its header is filled in whenever 20 bytes are there.
enum class FrameStatus {
    Incomplete, // fewer than 20 bytes, or fewer than 20 + length
    Complete,   // a whole packet of 20 + header.length bytes
    BadMagic,
    TooLong, // length above maxLength
};
FrameStatus peekFrame(const char *data, int size, quint32 maxLength, PacketHeader &header);

// Names one file: the argument of a file request and an element of the driver's list.
struct FileItem
{
    QString filePath;
    QString fileName;
};

// A release file ("/"-separated, relative to its release) as the file packets name it: folder and name.
FileItem fileItemOf(const QString &relativePath);

// Whether a release file fits the fixed-width folder and name fields of the file packets (UTF-8, with room for
// the closing NUL): a name cut to fit would be fetched under another name. fileFieldLimits() says the limits.
bool fitsFileFields(const QString &relativePath);
QString fileFieldLimits();

// One raw 180-byte entry of a version reply, kept as received.
struct FileEntry
{
    QByteArray raw;

    QString filePath() const;
    QString fileName() const;
    FileItem item() const { return {filePath(), fileName()}; }
};

struct VersionInfo
{
    bool hasUpdate = false;
    QString version;
    QString productType;
    QVector<FileEntry> files;
};

struct FileDataPacket
{
    QString filePath;
    QString fileName;
    quint32 fileSize = 0;
    quint32 blockSize = 0;
    bool isLast = false;
    quint32 tail = 0; // the value at offset 169, carried along unread
    QByteArray data;
};

// The 84-byte payload of a version check, as it goes on the wire (projectType little-endian once serialized).
struct VersionRequest
{
    char version[VersionFieldWidth];
    char clientName[ClientNameFieldWidth];
    qint32 projectType;
    char reserved[IdentityFieldWidth];
};

// Client side.
VersionRequest makeVersionRequest(const QString &version, int projectType, const QString &clientName);
// The installation's identity for staged roll-outs in the reserved bytes, which older servers ignore; an
// identity of another size leaves them zero (no identity).
void setInstallationIdentity(VersionRequest &request, const QByteArray &identity);
QByteArray serializeVersionRequest(const VersionRequest &request);
QByteArray makeFileRequest(const FileItem &file);
// The same with the installation's identity in the 16 bytes after the name, which older servers ignore: a server
// with a staged roll-out serves the staged release's files to the installations inside its share.
QByteArray makeFileRequest(const FileItem &file, const QByteArray &identity);
QByteArray makeHeartbeat(qint64 msecsSinceEpoch);
VersionInfo parseVersionReply(const QByteArray &payload);
// For a payload of at least FileDataHeaderSize bytes; a shorter one gives a default packet.
FileDataPacket parseFileData(const QByteArray &payload);
QString productTypeName(int code);

// Server side: the requests as the server reads them and the packets it sends.
struct VersionQuery
{
    QString version;
    QString clientName;
    qint32 projectType = 0;
    QByteArray identity; // the reserved bytes, empty when all zero (a client that sends none)
};
bool parseVersionRequest(const QByteArray &payload, VersionQuery &query);
bool parseFileRequest(const QByteArray &payload, FileItem &file);
// The identity of a file request; empty when its 16 bytes are all zero.
QByteArray fileRequestIdentity(const QByteArray &payload);
FileEntry makeFileEntry(const FileItem &file);
QByteArray makeVersionReply(bool hasUpdate, const QString &version, int productTypeCode,
                            const QVector<FileItem> &files);
// The 173 bytes in front of a block; the payload of a file-data packet is this followed by the block.
QByteArray makeFileDataHeader(const FileItem &file, quint32 fileSize, quint32 blockSize, bool isLast);
QByteArray makeFileData(const FileItem &file, quint32 fileSize, const QByteArray &block, bool isLast);

// The files a release dropped since a client's version, as update-server works them out from the two version
// folders: asked for with a file request for folder DroppedListFolder and the client's version as the name, and
// sent as one file of "/"-separated paths, one per LF-ended line. A server without it answers with an error, and
// an older client never asks.
inline const QString DroppedListFolder = QStringLiteral("update/dropped-files");
FileItem droppedListItem(const QString &clientVersion);
QByteArray makeDroppedList(const QStringList &paths);
QStringList parseDroppedList(const QByteArray &text);

Q_DECLARE_METATYPE(VersionInfo)
