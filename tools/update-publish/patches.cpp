/*
 * Makes zstd patches that turn files of older releases into those of a new one, keeps those that
 * save enough, and writes them with a list, signed when a key is given, into the new version's
 * folder. Options fill a PatchRequest, olderReleaseFolders picks the base folders, and
 * writePatches does the work for both layouts. The TCP command gets there through
 * writeTcpReleasePatches, which walks the folder itself, while an HTTP publication passes its own
 * file list. A file without a patch is no error, but a failed patch or write stops the run.
 */
#include "patches.h"

#include "base/evphash.h"
#include "base/releasewalk.h"
#include "protocol/protocol.h"
#include "release/patchcodec.h"
#include "release/patchlist.h"
#include "release/releasemanifest.h"
#include "release/signing.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

#include <algorithm>

namespace {

const QString PatchesOption = QStringLiteral("patches");
// Files above this are sent whole: an installation reads the base into memory.
constexpr qint64 MaxPatchedFileBytes = qint64(1) << 30;

// Takes a temporary, so each digest starts from a fresh hash; a reused one would carry over
// earlier bytes.
QByteArray digestOf(EvpHash &&hash, const QByteArray &bytes)
{
    hash.addData(bytes);
    return hash.result();
}

// Clearly smaller: at most half the file, and at least a kilobyte less, or the whole file is as good.
bool isWorthKeeping(qint64 patchSize, qint64 fileSize)
{
    // Both limits must hold. A 1500-byte file with a 700-byte patch passes the first (1400 <=
    // 1500) but saves only 800 bytes, so the patch is dropped; 3000 bytes with a 1500-byte patch
    // just passes both.
    return patchSize * 2 <= fileSize && fileSize - patchSize >= 1024;
}

// False covers a missing file, one above the limit and a read error alike; writePatches then goes
// on without that patch.
bool readWhole(const QString &path, QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxPatchedFileBytes)
        return false;
    // readAll returns what it got even when reading breaks off, so only the error state tells a
    // short read from a full one.
    bytes = file.readAll();
    return file.error() == QFileDevice::NoError;
}

bool writeFile(const QString &path, const QByteArray &bytes, QString &error)
{
    // QSaveFile writes to a temporary file and renames it in commit(), so a failed write never
    // leaves a partial file under the final name. The folder has to exist before open().
    QSaveFile file(path);
    if (!QDir().mkpath(QFileInfo(path).absolutePath()) || !file.open(QIODevice::WriteOnly) ||
        file.write(bytes) != bytes.size() || !file.commit()) {
        error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    return true;
}

} // namespace

void addPatchOptions(QCommandLineParser &parser)
{
    parser.addOption(QCommandLineOption(
        PatchesOption,
        QStringLiteral("Make patches of changed files from this many older releases (default 2; 0: none)."),
        QStringLiteral("N"), QStringLiteral("2")));
}

// Zero is valid and means no patches. On false the request may already hold the rejected number,
// so the caller must stop.
bool readPatchOptions(const QCommandLineParser &parser, PatchRequest &request, QString &error)
{
    bool numeric = false;
    request.olderReleases = parser.value(PatchesOption).toInt(&numeric);
    if (!numeric || request.olderReleases < 0 || request.olderReleases > patches::MaxSlot) {
        error = QStringLiteral("--patches needs a whole number from 0 to %1").arg(patches::MaxSlot);
        return false;
    }
    return true;
}

// Newest first, with the preferred folder ahead whatever its number. For version 1.10 with
// siblings 1.9, 1.8 and 1.2, preferred 1.2 and count 2, the result is 1.2, then 1.9.
QStringList olderReleaseFolders(const QString &parent, const QString &version, const QString &preferred, int count)
{
    QStringList older;
    // The name can come from an update.ini; a separator or ".." would lead out of the parent
    // folder.
    const bool plainName = !preferred.contains(QLatin1Char('/')) && !preferred.contains(QLatin1Char('\\')) &&
                           preferred != QLatin1String(".") && preferred != QLatin1String("..");
    if (!preferred.isEmpty() && plainName && QFileInfo(parent + QLatin1Char('/') + preferred).isDir())
        older.append(preferred);
    const QVersionNumber newest = release::versionNumber(version);
    QStringList numbered;
    for (const QString &name : QDir(parent).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QVersionNumber number = release::versionNumber(name);
        // Strictly lower numbers only, which also keeps the release itself out. If the new version
        // has no number, nothing can be ranked and just the preferred folder remains.
        if (!number.isNull() && !newest.isNull() && number < newest && !older.contains(name) &&
            !QFileInfo(parent + QLatin1Char('/') + name).isSymLink())
            numbered.append(name);
    }
    std::sort(numbered.begin(), numbered.end(),
              [](const QString &a, const QString &b) { return release::versionNumber(a) > release::versionNumber(b); });
    older += numbered;
    QStringList folders;
    for (const QString &name : qAsConst(older).mid(0, count))
        folders.append(parent + QLatin1Char('/') + name);
    return folders;
}

// Paths in files carry no leading slash, and the order of olderRoots decides the slot numbers. No
// worthwhile patch still counts as success, and then no list is written.
bool writePatches(const QString &versionRoot, const QStringList &files, const QStringList &olderRoots,
                  const PatchRequest &request, QString &error)
{
    // What an earlier run made may describe other bytes.
    QDir(versionRoot + QLatin1Char('/') + patches::Folder).removeRecursively();
    for (const QString &own : {patches::ListPath, patches::SignaturePath})
        QFile::remove(versionRoot + QLatin1Char('/') + own);

    QVector<PatchEntry> entries;
    qint64 wholeBytes = 0;
    qint64 patchBytes = 0;
    for (const QString &path : files) {
        QByteArray target;
        if (!readWhole(versionRoot + QLatin1Char('/') + path, target))
            continue;
        const QString md5 = QString::fromLatin1(digestOf(Md5(), target).toHex());
        // Slots count from 1 and follow the folder, not the patches found: a file missing from the
        // first older release still gets slot 2 from the second.
        for (int slot = 1; slot <= olderRoots.size(); ++slot) {
            QByteArray base;
            if (!readWhole(olderRoots.at(slot - 1) + QLatin1Char('/') + path, base) || base == target)
                continue;
            PatchEntry entry;
            entry.slot = slot;
            entry.path = path;
            entry.targetSize = target.size();
            entry.targetMd5 = md5;
            // A patch path is checked on its own, since a file whose own path fits the TCP fields
            // may have a patch path that does not.
            if (request.tcpLayout && !fitsFileFields(entry.patchPath()))
                continue;
            QByteArray patch;
            if (!patches::makePatch(base, target, patch, error)) {
                error = QStringLiteral("cannot make the patch of %1: %2").arg(path, error);
                return false;
            }
            if (!isWorthKeeping(patch.size(), target.size()))
                continue;
            entry.baseSize = base.size();
            entry.baseSha256 = digestOf(Sha256(), base);
            entry.patchSize = patch.size();
            entry.patchSha256 = digestOf(Sha256(), patch);
            if (!writeFile(versionRoot + QLatin1Char('/') + entry.patchPath(), patch, error))
                return false;
            entries.append(entry);
            // Counted once per patch, so a file patched from two releases adds its size twice.
            wholeBytes += target.size();
            patchBytes += patch.size();
        }
    }
    if (entries.isEmpty())
        return true;
    // The list comes after every patch it names, and the signature is made over these same bytes.
    const QByteArray list = patches::writeList(entries);
    if (!writeFile(versionRoot + QLatin1Char('/') + patches::ListPath, list, error))
        return false;
    if (!request.secretKey.isEmpty() && !writeFile(versionRoot + QLatin1Char('/') + patches::SignaturePath,
                                                   signing::signatureFileText(list, request.secretKey), error))
        return false;
    QTextStream(stdout) << "made " << entries.size() << " patches: " << patchBytes << " bytes for " << wholeBytes
                        << " bytes of whole files\n";
    return true;
}

int runPatchesCommand(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Makes the patches of a TCP release folder (<root>/<type>/<version>/ of update-server) from the older\n"
        "version folders beside it: update/patches/ and update/patches.txt. For a signed release use sign, which\n"
        "makes them too."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("patches"), QStringLiteral("The command."));
    parser.addPositionalArgument(QStringLiteral("release-folder"), QStringLiteral("The version's folder."));
    addPatchOptions(parser);
    QTextStream err(stderr);
    PatchRequest request;
    QString error;
    // A parse failure leaves error empty, so the parser's own text is shown instead.
    if (!parser.parse(arguments) || !readPatchOptions(parser, request, error)) {
        err << "update-publish: " << (error.isEmpty() ? parser.errorText() : error) << " (see patches --help)\n";
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    const QStringList positional = parser.positionalArguments();
    // The command word is itself a positional argument, hence two.
    if (positional.size() != 2) {
        err << "update-publish: expected patches <release-folder> (see patches --help)\n";
        return 2;
    }
    const QString folder = QDir::cleanPath(QFileInfo(positional.at(1)).absoluteFilePath());
    if (!QFileInfo(folder).isDir()) {
        err << "update-publish: release folder " << folder << " is not a folder\n";
        return 1;
    }
    request.tcpLayout = true;
    // The folder's name serves as the version, so a name without a version number finds no older
    // releases.
    if (!writeTcpReleasePatches(folder, QFileInfo(folder).fileName(), request, error)) {
        err << "update-publish: " << error << '\n';
        return 1;
    }
    return 0;
}

bool writeTcpReleasePatches(const QString &folder, const QString &version, const PatchRequest &request, QString &error)
{
    ReleaseWalk walk;
    if (!walkRelease(folder, walk)) {
        error = walk.error;
        return false;
    }
    QStringList files;
    for (const QString &path : qAsConst(walk.files)) {
        // Work files are left out of the patch targets.
        if (!release::isWorkFile(path))
            files.append(path);
    }
    const QStringList older =
        olderReleaseFolders(QFileInfo(folder).absolutePath(), version, QString(), request.olderReleases);
    return writePatches(folder, files, older, request, error);
}
