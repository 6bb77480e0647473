/*
 * Turns a folder into a signed manifest and reads such a text back. signFolder checks the version
 * and type, describeFolder walks, hashes and sorts the files, writeManifest makes the text, and
 * the text and its signature are saved under update/. parseManifest goes the other way and is
 * strict about the spelling, with isListablePath, isListableVersion and timeText setting the rules
 * for both directions. The order of paths by UTF-8 bytes ties the parts together: sorting makes
 * it, parsing insists on it, and ReleaseManifest::find needs it for its binary search.
 */
#include "release/releasemanifest.h"

#include "base/filedigest.h"
#include "base/pathrules.h"
#include "base/releasewalk.h"
#include "release/signing.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QRegularExpression>
#include <QSaveFile>
#include <QVersionNumber>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

const QByteArray FormatLine = "update-release 1";

// Bytes rather than QString order, since the two differ: U+1F600 comes before U+FF5E in UTF-16
// (D83D before FF5E) but after it in UTF-8 (F0 after EF). parseManifest compares raw bytes, so the
// order can only be changed there, here and in sortByPath together.
bool pathLess(const ReleaseFile &a, const ReleaseFile &b)
{
    return a.path.toUtf8() < b.path.toUtf8();
}

// The order of pathLess, with each path converted once rather than twice in every comparison: a release of
// many thousand files sorted in milliseconds.
void sortByPath(QVector<ReleaseFile> &files)
{
    std::vector<std::pair<QByteArray, int>> keys;
    keys.reserve(static_cast<size_t>(files.size()));
    for (int i = 0; i < files.size(); ++i)
        keys.emplace_back(files.at(i).path.toUtf8(), i);
    std::sort(keys.begin(), keys.end());
    QVector<ReleaseFile> sorted;
    sorted.reserve(files.size());
    // The non-const files[] detaches a shared vector first, so in writeManifest these moves empty
    // its own copy and not manifest.files. Each index occurs once, so nothing is moved twice.
    for (const auto &key : keys)
        sorted.append(std::move(files[key.second]));
    files = std::move(sorted);
}

// Decimal digits without a sign or a leading zero, within qint64.
bool parseSize(const QByteArray &text, qint64 &size)
{
    // At most 18 digits keep the value below 10^18, within qint64, so toLongLong cannot overflow.
    // "0" passes, "007" does not.
    if (text.isEmpty() || text.size() > 18 || (text.size() > 1 && text.startsWith('0')))
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    size = text.toLongLong();
    return true;
}

bool parseDigest(const QByteArray &text, QByteArray &digest)
{
    if (text.size() != 64)
        return false;
    // fromHex skips characters that are no hex digits, so they have to be refused here; 64 checked
    // digits give exactly 32 bytes.
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    digest = QByteArray::fromHex(text);
    return true;
}

bool parseTime(const QByteArray &text, QDateTime &time)
{
    time = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
    // Only the one spelling the writer uses: UTC with a "Z", whole seconds.
    return time.isValid() && release::timeText(time).toLatin1() == text;
}

// UTF-8 that decodes and encodes back to the same bytes, without control characters.
bool decodeText(const QByteArray &bytes, QString &text)
{
    // fromUtf8 does not report malformed bytes but puts U+FFFD in their place, which encodes to
    // other bytes, so the comparison finds them.
    text = QString::fromUtf8(bytes);
    if (text.toUtf8() != bytes)
        return false;
    for (const QChar c : qAsConst(text)) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::ReplacementCharacter)
            return false;
    }
    return true;
}

} // namespace

// files has to be sorted by pathLess, as parseManifest and describeFolder leave it. lower_bound
// gives the first entry not before the path, which may be a different one, hence the test for
// equality. The pointer refers into files and holds only while that vector is unchanged.
const ReleaseFile *ReleaseManifest::find(const QString &path) const
{
    const ReleaseFile key{path, 0, QByteArray()};
    const auto it = std::lower_bound(files.cbegin(), files.cend(), key, pathLess);
    return it != files.cend() && it->path == path ? &*it : nullptr;
}

namespace release {

// The slash matters: "update/release.txt" is a work file, "update.ini" at the top level is not.
bool isWorkFile(const QString &path)
{
    return path == QLatin1String("md5.txt") || path.startsWith(QLatin1String("update/"));
}

bool isListablePath(const QString &path)
{
    if (path.isEmpty() || path.contains(QLatin1Char('\\')) || isWorkFile(path))
        return false;
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    // "/a", "a//b" and "a/" all yield an empty segment, so one test refuses absolute paths,
    // doubled slashes and trailing ones.
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    // A drive letter ("C:") reads as absolute on Windows; a name Windows cannot hold would install as another.
    return !(segments.first().size() == 2 && segments.first().at(1) == QLatin1Char(':')) && isPortablePath(path);
}

QVersionNumber versionNumber(const QString &text)
{
    // Digits and dots only. (QVersionNumber's suffix index cannot be relied on: the function is declared pure,
    // so an optimising compiler may drop its write.)
    static const QRegularExpression plain(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    return plain.match(text).hasMatch() ? QVersionNumber::fromString(text) : QVersionNumber();
}

// Writing the number back refuses a second spelling of the same version: "1.02" reads as 1.2 and
// comes back as "1.2".
bool isListableVersion(const QString &version)
{
    const QVersionNumber number = versionNumber(version);
    return !number.isNull() && number.toString() == version;
}

QString timeText(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

// Writes the values without checking them, so a caller has to check first, as signFolder does;
// parseManifest would refuse the result otherwise. The path stands last in its line, so spaces in
// it need no quoting.
QByteArray writeManifest(const ReleaseManifest &manifest)
{
    QVector<ReleaseFile> files = manifest.files;
    sortByPath(files);
    QByteArray text = FormatLine + '\n';
    text += "version " + manifest.version.toUtf8() + '\n';
    text += "type " + QByteArray::number(manifest.projectType) + '\n';
    text += "signed " + timeText(manifest.signedAt).toLatin1() + '\n';
    if (manifest.expiresAt)
        text += "expires " + timeText(*manifest.expiresAt).toLatin1() + '\n';
    for (const ReleaseFile &file : qAsConst(files))
        text += "file " + QByteArray::number(file.size) + ' ' + file.sha256.toHex() + ' ' + file.path.toUtf8() + '\n';
    return text;
}

bool parseManifest(const QByteArray &text, ReleaseManifest &manifest, QString &error)
{
    manifest = ReleaseManifest();
    if (text.isEmpty() || !text.endsWith('\n')) {
        error = QStringLiteral("the text does not end with a line feed");
        return false;
    }
    // The last split part is the empty rest after the final line feed.
    QList<QByteArray> lines = text.split('\n');
    // The text ends with a line feed, so at least one line remains and lines.at(0) is valid even
    // for a lone "\n".
    lines.removeLast();
    // Counts lines from 1 and is shared by both lambdas: field reads the line it names and refuse
    // reports it, so it has to be set before each step.
    int number = 0;
    const auto refuse = [&](const QString &why) {
        error = QStringLiteral("line %1: %2").arg(number).arg(why);
        manifest = ReleaseManifest();
        return false;
    };
    // Splits "keyword value" and insists on the keyword.
    const auto field = [&](const char *keyword, QByteArray &value) {
        if (number > lines.size())
            return false;
        const QByteArray &line = lines.at(number - 1);
        const QByteArray prefix = QByteArray(keyword) + ' ';
        if (!line.startsWith(prefix))
            return false;
        value = line.mid(prefix.size());
        return true;
    };

    number = 1;
    if (lines.at(0) != FormatLine)
        return refuse(QStringLiteral("not an update-release 1 manifest"));
    QByteArray value;

    number = 2;
    if (!field("version", value) || !decodeText(value, manifest.version) || !isListableVersion(manifest.version))
        return refuse(QStringLiteral("expected \"version <number>\""));

    number = 3;
    bool typeRead = false;
    // Insisting on one character shuts out "+3" and "03", which toInt would take.
    if (field("type", value) && value.size() == 1)
        manifest.projectType = value.toInt(&typeRead);
    if (!typeRead || manifest.projectType < 1 || manifest.projectType > 6)
        return refuse(QStringLiteral("expected \"type <1 to 6>\""));

    number = 4;
    if (!field("signed", value) || !parseTime(value, manifest.signedAt))
        return refuse(QStringLiteral("expected \"signed <yyyy-MM-ddTHH:mm:ssZ>\""));

    number = 5;
    // The line is optional: without it number stays 5, and the loop below reads that same line as
    // the first file. With no line left the loop does not run, and the manifest lists no files.
    if (field("expires", value)) {
        QDateTime expires;
        if (!parseTime(value, expires))
            return refuse(QStringLiteral("expected \"expires <yyyy-MM-ddTHH:mm:ssZ>\""));
        manifest.expiresAt = expires;
        ++number;
    }

    QByteArray previous;
    for (; number <= lines.size(); ++number) {
        const QByteArray &line = lines.at(number - 1);
        if (!line.startsWith("file "))
            return refuse(QStringLiteral("expected \"file <size> <sha256> <path>\""));
        // The search starts at 5, behind "file ". In "file 12 <64 digits> a b.txt" sizeEnd is 7
        // and digestEnd is 72, and everything from 73 on is the path "a b.txt", its space
        // included.
        const int sizeEnd = line.indexOf(' ', 5);
        const int digestEnd = sizeEnd < 0 ? -1 : line.indexOf(' ', sizeEnd + 1);
        if (digestEnd < 0)
            return refuse(QStringLiteral("expected \"file <size> <sha256> <path>\""));
        ReleaseFile file;
        if (!parseSize(line.mid(5, sizeEnd - 5), file.size))
            return refuse(QStringLiteral("the size is no plain decimal number"));
        if (!parseDigest(line.mid(sizeEnd + 1, digestEnd - sizeEnd - 1), file.sha256))
            return refuse(QStringLiteral("the SHA-256 is not 64 lowercase hex digits"));
        const QByteArray path = line.mid(digestEnd + 1);
        if (!decodeText(path, file.path) || !isListablePath(file.path))
            return refuse(QStringLiteral("the path cannot be listed"));
        // Sorted and unique, so that one text describes one release.
        if (!previous.isNull() && !(previous < path))
            return refuse(QStringLiteral("the path is out of order or listed twice"));
        previous = path;
        manifest.files.append(file);
    }
    error.clear();
    return true;
}

bool describeFolder(const QString &folder, QVector<ReleaseFile> &files, QString &error)
{
    files.clear();
    const QString root = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    // The walk update-server and update-publish hand out: the manifest lists exactly what they serve.
    ReleaseWalk walk;
    if (!walkRelease(root, walk)) {
        error = walk.error;
        return false;
    }
    // Runs parallel to files, one target for each path kept, so that digest i belongs to files[i].
    // Sorting has to wait until sizes and digests are copied over.
    QStringList targets;
    for (int i = 0; i < walk.files.size(); ++i) {
        const QString &path = walk.files.at(i);
        if (isWorkFile(path))
            continue;
        if (!isListablePath(path)) {
            error = QStringLiteral("cannot list %1").arg(root + path);
            return false;
        }
        files.append(ReleaseFile{path, 0, QByteArray()});
        targets.append(walk.targets.at(i));
    }
    const FileDigests digests = digestFiles(targets, EvpHash::Algorithm::Sha256, UnreadableFile::Stops);
    if (digests.firstFailure >= 0) {
        error = cannotReadMessage(root + files.at(digests.firstFailure).path, digests.files.at(digests.firstFailure));
        files.clear();
        return false;
    }
    for (int i = 0; i < files.size(); ++i) {
        files[i].sha256 = digests.files.at(i).digest;
        files[i].size = digests.files.at(i).size;
    }
    sortByPath(files);
    QStringList paths;
    for (const ReleaseFile &file : qAsConst(files))
        paths.append(file.path);
    const QString clash = caseClashIn(paths);
    if (!clash.isEmpty()) {
        error = QStringLiteral("cannot list %1: the names differ only in letter case, one file on Windows").arg(clash);
        return false;
    }
    return true;
}

// The folder is written to only after the arguments and every file have passed, so a refusal up to
// then changes nothing. The manifest saved here is itself a work file, so signing the folder again
// does not list it.
bool signFolder(const QString &folder, const QString &version, int projectType, const QByteArray &secretKey,
                const std::optional<QDateTime> &expiresAt, QString &error, const std::optional<QDateTime> &signedAt)
{
    if (!isListableVersion(version)) {
        error = QStringLiteral("version \"%1\" is no plain version number (digits and dots)").arg(version);
        return false;
    }
    if (projectType < 1 || projectType > 6) {
        error = QStringLiteral("project type %1 is not 1 to 6").arg(projectType);
        return false;
    }
    ReleaseManifest manifest;
    manifest.version = version;
    manifest.projectType = projectType;
    // Whole seconds, because timeText drops any fraction.
    manifest.signedAt =
        signedAt ? *signedAt : QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    manifest.expiresAt = expiresAt;
    if (!describeFolder(folder, manifest.files, error))
        return false;
    const QByteArray text = writeManifest(manifest);
    const QString root = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    if (!QDir().mkpath(root + QStringLiteral("update"))) {
        error = QStringLiteral("cannot create %1update").arg(root);
        return false;
    }
    // QSaveFile puts the new content in place only on commit, so a failed write leaves the earlier
    // file as it was.
    const auto save = [&error](const QString &path, const QByteArray &content) {
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.commit())
            return true;
        error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    };
    // The signature is made over the same buffer that is saved, and it is not written when saving
    // the manifest failed.
    return save(root + ManifestPath, text) && save(root + SignaturePath, signing::signatureFileText(text, secretKey));
}

} // namespace release
