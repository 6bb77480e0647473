// Writes the seed inputs of every fuzz target into FOLDER/<target>/, made with the tool's own packet builders
// from the packets and files that the tests use. The output is committed; run again after a protocol change:
//   fuzz-make-corpus fuzz/corpus
#include "patchbase.h"

#include "protocol/protocol.h"
#include "release/patchcodec.h"
#include "release/patchlist.h"
#include "release/releasemanifest.h"
#include "release/signing.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QString>
#include <QVector>

#include <cstdio>

namespace {

// Set by main before the first call of seed, which builds every path from it.
QString outputFolder;
int failures = 0;

// Writes one input to outputFolder/target/name, creating the folder and replacing an older file. A
// failure is counted and the remaining seeds are still written; main turns the count into the exit
// code.
void seed(const char *target, const char *name, const QByteArray &bytes)
{
    const QString folder = outputFolder + QLatin1Char('/') + QString::fromLatin1(target);
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + QString::fromLatin1(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        ++failures;
    }
}

// Wraps payload for the client's side of the seeds, with the project type fixed at 3; request
// takes the type from its caller.
QByteArray packet(quint32 command, const QByteArray &payload)
{
    return makePacket(command, payload, 3);
}

// Builds the run of packets that carries one file. For {1000, 1000, 500} each packet announces a
// total of 2500, the blocks are filled with a, b and c, and only the third is marked last. {0}
// gives a single empty packet that is marked last.
QByteArray fileBlocks(const FileItem &file, const QVector<int> &blocks)
{
    quint32 total = 0;
    for (int size : blocks)
        total += static_cast<quint32>(size);
    QByteArray stream;
    for (int i = 0; i < blocks.size(); ++i) {
        const QByteArray block(blocks.at(i), static_cast<char>('a' + i));
        stream += packet(CmdFileData, makeFileData(file, total, block, i + 1 == blocks.size()));
    }
    return stream;
}

// The stream target reads a 4-byte seed for the piece sizes first.
QByteArray stream(const QByteArray &bytes, quint32 seedValue = 0x01020304u)
{
    QByteArray out;
    // Highest byte first, the order in which InputReader::u32 puts a number together: 0x01020304
    // is written as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.append(static_cast<char>((seedValue >> shift) & 0xFF));
    return out + bytes;
}

// Seeds three targets from the same material: the two payload decoders get bare payloads, and the
// stream target gets payloads wrapped in packets behind its 4-byte seed.
void tcpSeeds()
{
    // One file in a folder, one at the top with an empty folder, and one in a nested folder with a
    // non-ASCII name.
    const QVector<FileItem> files{{QStringLiteral("plugins"), QStringLiteral("a.dll")},
                                  {QString(), QStringLiteral("update.exe")},
                                  {QStringLiteral("data/sub"), QStringLiteral("中文.txt")}};
    const QByteArray reply = makeVersionReply(true, QStringLiteral("2.0"), 3, files);
    const QByteArray upToDate = makeVersionReply(false, QStringLiteral("1.0.0"), 1, {});
    const FileItem dll{QStringLiteral("plugins"), QStringLiteral("a.dll")};
    // Shares its file name with dll, so only the folder tells the two apart.
    const FileItem other{QStringLiteral("b"), QStringLiteral("a.dll")};

    seed("version_reply", "with-files", reply);
    seed("version_reply", "up-to-date", upToDate);
    QByteArray promised = upToDate;
    // The reply was built from an empty file list and only this byte changes, so the input keeps
    // its length and gains no entry.
    promised[53] = 5;
    seed("version_reply", "count-5-no-entries", promised);
    // Works on a copy, because the unchanged reply is used again below.
    QByteArray flagTwo = reply;
    flagTwo[0] = 2;
    seed("version_reply", "has-update-2", flagTwo);
    // Keeps the header, one entry and the first 90 bytes of what follows.
    seed("version_reply", "truncated-entry", reply.left(VersionReplyHeaderSize + FileEntrySize + 90));
    seed("version_reply", "short-56", reply.left(56));
    seed("version_reply", "unknown-product", makeVersionReply(true, QStringLiteral("9.9"), 7, files.mid(0, 1)));
    seed("version_reply", "long-version", makeVersionReply(true, QString(40, QLatin1Char('v')), 6, {}));

    seed("file_data", "first-block", makeFileData(dll, 2500, QByteArray(1000, 'a'), false));
    seed("file_data", "last-block", makeFileData(dll, 2500, QByteArray(500, 'c'), true));
    seed("file_data", "empty-last", makeFileData({QString(), QStringLiteral("empty.txt")}, 0, QByteArray(), true));
    seed("file_data", "header-only-172", makeFileData(dll, 1, QByteArray(), false).left(172));
    // This and the next two seeds try ways out of the temporary folder, which
    // checkWriterDestination guards: parent steps, parent steps behind backslashes, and a drive
    // letter. The backslash path holds no forward slash, so its climbing shows only when a
    // backslash counts as a separator.
    seed("file_data", "climbing-path",
         makeFileData({QStringLiteral("../.."), QStringLiteral("evil")}, 4, "evil", true));
    seed("file_data", "backslash-path",
         makeFileData({QStringLiteral("a\\..\\..\\b"), QStringLiteral("x.dll")}, 1, "x", true));
    seed("file_data", "drive-path",
         makeFileData({QStringLiteral("C:/Windows"), QStringLiteral("x.dll")}, 1, "x", true));

    seed("tcp_stream", "version-reply", stream(packet(CmdVersionReply, reply)));
    seed("tcp_stream", "heartbeat-reply", stream(packet(CmdHeartbeatReply, makeHeartbeat(1700000000000))));
    seed("tcp_stream", "three-blocks", stream(fileBlocks(dll, {1000, 1000, 500})));
    seed("tcp_stream", "error-packet", stream(packet(CmdError, QByteArray())));
    // The second packet gives the stream something known after the unknown command.
    seed("tcp_stream", "unknown-command", stream(packet(0x1234, "xyz") + packet(CmdHeartbeatReply, QByteArray())));
    // A whole, well-formed packet stands behind 24 bytes of junk, so the input covers the bad
    // start and whatever is done with the bytes after it.
    seed("tcp_stream", "bad-magic-then-reply",
         stream(QByteArray(24, '\x11') + packet(CmdVersionReply, upToDate), 0x00000018u));
    seed("tcp_stream", "short-version-reply", stream(packet(CmdVersionReply, reply.left(56))));
    seed("tcp_stream", "short-file-data", stream(packet(CmdFileData, QByteArray(100, '\0'))));
    // Both blocks announce 20 bytes and carry 10. The first is not marked last and the second is,
    // but for the other folder, so matching by file name alone would join them into one complete
    // file.
    seed("tcp_stream", "same-name-two-folders",
         stream(packet(CmdFileData, makeFileData(dll, 20, QByteArray(10, 'a'), false)) +
                packet(CmdFileData, makeFileData(other, 20, QByteArray(10, 'b'), true))));
    // A header without payload that announces one byte more than MaxPacketLength.
    seed("tcp_stream", "oversized-header", stream(makePacketHeader(CmdFileData, MaxPacketLength + 1, 3)));
    seed("tcp_stream", "nineteen-bytes", stream(packet(CmdHeartbeatReply, QByteArray()).left(19)));
    seed("tcp_stream", "empty-file", stream(fileBlocks({QString(), QStringLiteral("empty.txt")}, {0})));
    // The total and the data disagree although the block is marked last: 10 bytes against 5
    // announced here, and 10 against 50 in the next seed.
    seed("tcp_stream", "more-than-announced",
         stream(packet(CmdFileData, makeFileData(dll, 5, QByteArray(10, 'x'), true))));
    seed("tcp_stream", "short-of-announced",
         stream(packet(CmdFileData, makeFileData(dll, 50, QByteArray(10, 'x'), true))));
    seed("tcp_stream", "climbing-file",
         stream(packet(CmdFileData, makeFileData({QStringLiteral(".."), QStringLiteral("evil")}, 4, "evil", true))));
    // A whole session in one stream: the reply, then its three files in the order it lists them,
    // with totals of 500, 64 and 3 bytes and a heartbeat reply between the first two.
    seed("tcp_stream", "whole-update",
         stream(packet(CmdVersionReply, reply) + fileBlocks(files.at(0), {300, 200}) +
                    packet(CmdHeartbeatReply, QByteArray()) + fileBlocks(files.at(1), {64}) +
                    fileBlocks(files.at(2), {1, 1, 1}),
                0xdeadbeefu));
}

QByteArray request(quint32 command, const QByteArray &payload, quint32 projectType)
{
    return makePacket(command, payload, projectType);
}

void serverSeeds()
{
    // The type goes both into the request's payload and into the packet around it, so the two
    // agree in these seeds.
    const auto version = [](const char *text, int type) {
        return request(
            CmdVersionCheck,
            serializeVersionRequest(makeVersionRequest(QString::fromLatin1(text), type, QStringLiteral("1"))),
            static_cast<quint32>(type));
    };
    const auto file = [](const char *path, const char *name, quint32 type) {
        return request(CmdFileDownload, makeFileRequest({QString::fromUtf8(path), QString::fromUtf8(name)}), type);
    };
    seed("server_request", "check-old", version("1.0", 3));
    seed("server_request", "check-latest", version("2.0", 3));
    seed("server_request", "check-unknown-version", version("0.1", 3));
    seed("server_request", "check-type-1", version("", 1));
    seed("server_request", "check-bad-latest", version("1.0", 2));
    seed("server_request", "check-bad-type", version("1.0", 9));
    seed("server_request", "file-in-folder", file("plugins", "b.bin", 3));
    seed("server_request", "file-at-top", file("", "update.exe", 3));
    // Puts the climb in the path and a further slash in the name, then sends a second request that
    // climbs two levels.
    seed("server_request", "file-climbing", file("..", "1.0/a.dll", 3) + file("../..", "outside.txt", 3));
    seed("server_request", "file-missing", file("plugins", "none.bin", 3));
    // Mixes project types 3 and 1 within one input, so state kept from an earlier request would
    // meet a different project.
    seed("server_request", "heartbeat-then-all",
         request(CmdHeartbeat, makeHeartbeat(1700000000000), 3) + version("1.0", 3) + file("plugins", "b.bin", 3) +
             file("", "a.dll", 3) + version("1.5", 1) + file("", "x.txt", 1));
    seed("server_request", "short-requests", request(CmdVersionCheck, "1.0", 3) + request(CmdFileDownload, "x", 3));
}

void textSeeds()
{
    // Built by count, since a C string would end at its first NUL. It divides an input into two
    // parts; an input that begins with it has an empty first part.
    const QByteArray sep(3, '\0');
    const QByteArray local = "0cc175b9c0f1b6a831c399e269772661\t/a.txt\n"
                             "92eb5ffee6ae2fec3ad71c777531578f\t/sub/b.bin\n";
    seed("manifest", "same", local + sep + local);
    // Against the local list, /a.txt is unchanged, /c.dll is new, and /sub/b.bin has the same hash
    // in capitals. The second list also ends its lines with CRLF.
    seed("manifest", "differs",
         local + sep +
             "0cc175b9c0f1b6a831c399e269772661\t/a.txt\r\n4a8a08f09d37b73795649038408b5f33\t/c.dll\r\n"
             "92EB5FFEE6AE2FEC3AD71C777531578F\t/sub/b.bin\r\n");
    // Covers a line without a tab, an empty line, an empty hash, a second tab, and one path listed
    // twice with different hashes.
    seed("manifest", "odd-lines",
         "no tab here\n\n\t/x\nabc\t/x\textra\nd1\t/dup\nd2\t/dup\n" + sep + "d1\t/a\nd2\t/b\n");
    // The paths are, in order, a parent step, one without a leading slash, a drive letter, a climb
    // through backslashes, and a folder with no file name.
    seed("manifest", "unsafe-paths", sep + "d\t/../x\nd\tno-slash\nd\t/C:/x\nd\t/a\\..\\..\\x\nd\t/dir/\n");
    seed("manifest", "no-local", sep + local);
    seed("manifest", "utf8-names", "d\t/中文/名.txt\n" + sep + "e\t/中文/名.txt\n");

    seed("version_file", "usual", "[Version]\nVersion=1.0.0\nFolder=1.0.0\n");
    seed("version_file", "crlf-and-comments", "; server\r\n[Version]\r\nVersion = 2.0 \r\nFolder=\"rel/2.0\"\r\n");
    seed("version_file", "no-folder", "[Version]\nVersion=2.0\n");
    // Holds an escaped quote, a tab escape, a comma, which QSettings reads as a list separator,
    // and a second Version key in another section.
    seed("version_file", "escapes", "[Version]\nVersion=\"a\\\"b\"\nFolder=x\\ty,z\n[Other]\nVersion=3\n");
    // QSettings uses these forms for values that are not plain strings. The doubled backslashes
    // put the escapes into the file as text, so the input itself holds no NUL byte.
    seed("version_file", "variant",
         "[Version]\nVersion=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x3\\0)\nFolder=@ByteArray(f)\n");

    const QByteArray cfg = "[General]\nVersion=1.0.0\n\n[Paths]\nBackup=Backup/\nTemp=UpdateTmp/\n\n"
                           "[Project]\nType=1\n\n[Server]\nUpdatePort=34567\nUpdateServer=127.0.0.1\n\n"
                           "[Update]\nHostExe=host.sh\nHttpEnable=false\nUpdateExe=update.exe\n"
                           "UpdateHelperExe=update-helper\nURL=http://127.0.0.1:8080/update/\n";
    seed("settings", "installation", cfg);
    seed("settings", "with-update-ini",
         cfg + sep +
             "[Summary]\nUpdateType=1\nDescription=\"修复\"\n[Version]\nVersion=2.0\n[RollBack]\nRollBackTip=x\n");
    // QSettings keeps [General] for keys without a group and writes a group really named General
    // as [%General], so this Version has a different key from the one in cfg.
    seed("settings", "percent-general", "[%General]\nVersion=2.0\n[Project]\nType=6\n[Update]\nHttpEnable=TRUE\n");
    // The port lies above 65535 and the type is negative. Temp stands in the file with doubled
    // backslashes, which INI unescaping turns into ..\..\x.
    seed("settings", "odd-values",
         "[Paths]\nTemp=..\\\\..\\\\x\nBackup=/abs\n[Project]\nType=-2\n[Server]\nUpdatePort=70000\n"
         "[Update]\nHostExe=a,b\nHttpEnable=1\nURL=@Invalid()\n");
    seed("settings", "empty", QByteArray());
}

// Takes three texts from one manifest as it changes, so the order matters: plain has no expiry
// set, expiring adds one 30 days after signing, and empty keeps that expiry but drops the files.
void releaseSeeds()
{
    const QByteArray sep(3, '\0');
    ReleaseManifest manifest;
    manifest.version = QStringLiteral("2.0.1");
    manifest.projectType = 3;
    manifest.signedAt = QDateTime(QDate(2026, 12, 18), QTime(21, 7, 50), Qt::UTC);
    const QByteArray digest(32, '\x5a');
    manifest.files = {{QStringLiteral("update.exe"), 8, digest},
                      {QStringLiteral("bin/core.dll"), 1048576, digest},
                      {QStringLiteral("数据/名.txt"), 0, digest}};
    const QByteArray plain = release::writeManifest(manifest);
    manifest.expiresAt = manifest.signedAt.addDays(30);
    const QByteArray expiring = release::writeManifest(manifest);
    manifest.files.clear();
    const QByteArray empty = release::writeManifest(manifest);

    // Must succeed before keys are made. On failure none of the release seeds is written, not even
    // the unsigned manifests, and one failure is counted.
    if (!signing::initialise()) {
        std::fprintf(stderr, "libsodium does not start\n");
        ++failures;
        return;
    }
    // Fresh keys on each run, so the signature, public-keys and secret-key seeds change whenever
    // the corpus is rebuilt.
    const signing::KeyPair keys = signing::generateKeyPair();
    const signing::KeyPair other = signing::generateKeyPair();
    seed("release_manifest", "manifest", plain);
    seed("release_manifest", "manifest-expiring", expiring);
    seed("release_manifest", "manifest-no-files", empty);
    seed("release_manifest", "signature", plain + sep + signing::signatureFileText(plain, keys.secretKey));
    // The separators around the blank leave an empty item between the two keys.
    seed("release_manifest", "public-keys",
         expiring + sep +
             (signing::publicKeyText(keys.publicKey) + QStringLiteral(", ,") + signing::publicKeyText(other.publicKey))
                 .toUtf8());
    seed("release_manifest", "secret-key", empty + sep + signing::secretKeyFileText(keys));
    // replace edits in place, hence the copy.
    seed("release_manifest", "crlf", QByteArray(plain).replace("\n", "\r\n"));
}

// Answers as nginx and other servers send them; the first four bytes of each input seed how it is cut into reads.
void httpSeeds()
{
    const QByteArray cuts("\x12\x34\x56\x78", 4);
    // The length must match the headers below: 300 for the full answer, and 200 for the partial
    // one, whose range 100-299 covers 200 bytes.
    const QByteArray body(300, 'b');
    seed("http_response", "nginx-file",
         cuts +
             "HTTP/1.1 200 OK\r\nServer: nginx/1.22.1\r\nDate: Fri, 18 Dec 2026 23:00:00 GMT\r\n"
             "Content-Type: application/octet-stream\r\nContent-Length: 300\r\n"
             "Last-Modified: Fri, 18 Dec 2026 22:00:00 GMT\r\nConnection: keep-alive\r\n"
             "ETag: \"6764a3f0-12c\"\r\nAccept-Ranges: bytes\r\n\r\n" +
             body);
    seed("http_response", "partial",
         cuts + "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-299/300\r\nContent-Length: 200\r\n\r\n" +
             body.left(200));
    // The first chunk size carries an extension, and a trailer field follows the final zero chunk;
    // the body comes to "Wikipedia".
    seed("http_response", "chunked",
         cuts + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n0\r\n"
                "Expires: 0\r\n\r\n");
    // The final answer states no length, so its body ends where the input does.
    seed("http_response", "interim-then-close",
         cuts + "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nConnection: close\r\n\r\nto the end");
    seed("http_response", "not-found",
         cuts + "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    seed("http_response", "range-unsatisfiable",
         cuts + "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */300\r\nContent-Length: 0\r\n\r\n");
}

// Patch lists as update-publish writes them, and patches of the patch target's base.
void patchSeeds()
{
    PatchEntry entry;
    entry.path = QStringLiteral("bin/core.dll");
    entry.baseSize = 65536;
    entry.baseSha256 = QByteArray(32, '\x11');
    entry.patchSize = 2048;
    entry.patchSha256 = QByteArray(32, '\x22');
    // The sizes are those of the patch target's pair: the base has 65536 bytes, and the new
    // release adds 5000.
    entry.targetSize = 70536;
    entry.targetMd5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    PatchEntry older = entry;
    older.slot = 2;
    PatchEntry named = entry;
    named.path = QStringLiteral("数据/名 字.dat");
    seed("patch_list", "two-releases", patches::writeList({entry, older}));
    seed("patch_list", "cjk-name", patches::writeList({named, entry}));
    seed("patch_list", "empty", patches::writeList({}));

    QByteArray patch;
    QString error;
    // By now the patch_list seeds are written, so a failure here costs only the patch seeds.
    if (!patches::makePatch(fuzzPatchBase(), fuzzPatchTarget(), patch, error)) {
        std::fprintf(stderr, "no patch: %s\n", qPrintable(error));
        ++failures;
        return;
    }
    const auto room = [](quint32 size) {
        QByteArray out;
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(static_cast<char>((size >> shift) & 0xFF));
        return out;
    };
    // The piece sizes are read from the patch bytes themselves: one byte before each piece.
    const auto pieces = [](const QByteArray &bytes) {
        QByteArray out;
        // A length byte of 4 stands for 1 + 4 * 16 = 65 bytes, so the step must stay equal to
        // that. A 100-byte patch becomes 04, 65 bytes, 04 and the remaining 35, in all 102 bytes.
        for (int at = 0; at < bytes.size(); at += 1 + 4 * 16) {
            out.append('\x04');
            out.append(bytes.mid(at, 1 + 4 * 16));
        }
        return out;
    };
    const quint32 whole = static_cast<quint32>(fuzzPatchTarget().size());
    seed("patch", "sound", room(whole) + pieces(patch));
    // Announces 70436 bytes for a result of 70536; the patch itself is intact.
    seed("patch", "room-too-small", room(whole - 100) + pieces(patch));
    QByteArray corrupt = patch;
    // Eight bytes replace eight, so the patch keeps its length and only its content in the middle
    // is damaged.
    corrupt.replace(corrupt.size() / 2, 8, QByteArray(8, '\x5a'));
    seed("patch", "corrupt", room(whole) + pieces(corrupt));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz-make-corpus FOLDER\n");
        return 2;
    }
    outputFolder = QString::fromLocal8Bit(argv[1]);
    tcpSeeds();
    serverSeeds();
    textSeeds();
    releaseSeeds();
    httpSeeds();
    patchSeeds();
    // Exit code 1 means that at least one seed is missing or incomplete; 2 is kept for wrong
    // usage.
    return failures == 0 ? 0 : 1;
}
