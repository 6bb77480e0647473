// The server's answer to one request, as a pure function of the request's bytes and the release catalogue:
// no socket, no clock, no disk. The connection engine sends what it returns; fuzzing and unit tests call it
// directly.
#pragma once

#include "protocol/protocol.h"
#include "server/releasecatalogue.h"

#include <QByteArray>
#include <QString>

// Requests are at most a few hundred bytes; a header announcing more is not one of ours.
constexpr quint32 MaxRequestLength = 64 * 1024;

struct RequestAnswer
{
    enum Kind {
        Send,       // send packet, then body
        SendError,  // send packet (the error packet); log says why
        StreamFile, // stream file's blocks
        Ignore,     // nothing to send
    };
    Kind kind = Ignore;
    QByteArray packet;
    // A version reply's payload, shared with the catalogue (packet then holds its header): every client that
    // asks is sent the same bytes, never a copy of them.
    QByteArray body;
    const ServedFile *file = nullptr; // points into the catalogue, which the caller keeps alive
    quint32 projectType = 0;          // echoed in the header of every packet of the answer
    QString log;                      // one line for the request log; empty for nothing worth logging
};

RequestAnswer answerRequest(const ReleaseCatalogue &catalogue, const PacketHeader &header, const char *payload,
                            int payloadSize);

// What a stream of received bytes holds at its head.
struct FramedRequest
{
    enum Status {
        NeedMore, // not a whole request yet
        Whole,    // a whole request of size bytes
        Broken,   // wrong magic or an oversized header: the connection is to be dropped; log says why
    };
    Status status = NeedMore;
    PacketHeader header;
    int size = 0;
    QString log;
};
FramedRequest frameRequest(const char *data, int size);

// The 193 bytes in front of one block of a file: packet header, then the file-data header.
constexpr int BlockHeaderBytes = PacketHeaderSize + FileDataHeaderSize;
void writeBlockHeader(char *out, const ServedFile &file, quint32 fileSize, quint32 blockSize, bool isLast,
                      quint32 projectType);

// Every answer to every whole request in input, files read in blocks of blockSize, as one byte stream: what
// a client would receive. For tests and fuzzing; the engine streams files with sendfile instead.
QByteArray answerAll(const ReleaseCatalogue &catalogue, const QByteArray &input, int blockSize);
