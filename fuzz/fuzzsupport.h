// What the fuzz targets share: the one-time process set-up, the invariant check, a private scratch folder,
// and a few helpers to split one input into parts.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// An entry function: judges one input and aborts (a finding) when something that must hold does not.
using FuzzEntry = int (*)(const uint8_t *data, size_t size);

struct FuzzTarget
{
    const char *name;
    FuzzEntry entry;
};

// Every target, for the replay driver and the libFuzzer mains.
const FuzzTarget *fuzzTargets(size_t &count);
const FuzzTarget *findFuzzTarget(const char *name);

// A Qt application object (some code asks for the program's folder), the log records thrown away.
void fuzzInitOnce();

// The folder that this process may fill and empty as it likes; removed at exit.
QString fuzzScratchFolder();

// Replaces the file at path with bytes and gives it a modification time that no earlier call gave. Qt keeps every
// INI file it parsed and parses it again only when its size or time changed: without the new time, an input of the
// same size as the one before would be answered from that one's parse. (New file names instead would make Qt's
// cache grow with every input, and LeakSanitizer scan the heap after each.)
void fuzzWriteIniFile(const QString &path, const QByteArray &bytes);

// Replaces the file at path with bytes; aborts when it cannot (the scratch folder is ours).
void fuzzWriteFile(const QString &path, const QByteArray &bytes);

// True for about one input in four, always the same ones: for a costly check (QSettings writes a file with a
// lock and a sync) that would otherwise halve the rate of a campaign.
bool fuzzSampled(const uint8_t *data, size_t size);

// Prints what failed to hold, and where, then aborts.
[[noreturn]] void fuzzFail(const char *condition, const char *file, int line, const QString &detail);

#define FUZZ_CHECK(condition, detail)                                                                                  \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            fuzzFail(#condition, __FILE__, __LINE__, (detail));                                                        \
    } while (false)

// Reads an input from its front: small numbers, then the rest.
class InputReader
{
public:
    InputReader(const uint8_t *data, size_t size) : data(data), size(size) {}
    uint8_t byte() { return position < size ? data[position++] : 0; }
    uint32_t u32()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | byte();
        return value;
    }
    // count bytes (fewer at the end of the input).
    QByteArray bytes(size_t count)
    {
        const size_t take = count < size - position ? count : size - position;
        QByteArray out(reinterpret_cast<const char *>(data + position), static_cast<int>(take));
        position += take;
        return out;
    }
    QByteArray rest() { return bytes(size - position); }
    bool atEnd() const { return position >= size; }

private:
    const uint8_t *data;
    size_t size;
    size_t position = 0;
};

// The input cut at the first occurrence of separator: the part before it and the part after it (empty when
// the separator does not occur).
void splitAt(const QByteArray &input, const QByteArray &separator, QByteArray &first, QByteArray &second);

// A small deterministic generator for piece sizes and the like.
class Xorshift
{
public:
    explicit Xorshift(uint32_t seed) : state(seed ? seed : 0x9e3779b9u) {}
    uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }

private:
    uint32_t state;
};

// Each target's entry function (fuzz/targets/<name>.cpp).
int fuzzTcpStream(const uint8_t *data, size_t size);
int fuzzVersionReply(const uint8_t *data, size_t size);
int fuzzFileData(const uint8_t *data, size_t size);
int fuzzManifest(const uint8_t *data, size_t size);
int fuzzVersionFile(const uint8_t *data, size_t size);
int fuzzSettings(const uint8_t *data, size_t size);
int fuzzServerRequest(const uint8_t *data, size_t size);
int fuzzReleaseManifest(const uint8_t *data, size_t size);
int fuzzHttpResponse(const uint8_t *data, size_t size);
int fuzzPatchList(const uint8_t *data, size_t size);
int fuzzPatch(const uint8_t *data, size_t size);
