// The version-reply decoder: never more entries than the count promises or the payload holds, every entry a
// whole 180-byte record, names that the file writer accepts lie inside the temporary folder, and a reply built
// again from the decoded record decodes to the same record.
#include "fuzzsupport.h"

#include "pathchecks.h"

#include "base/workfolders.h"
#include "fileops/downloadguard.h"
#include "protocol/protocol.h"

#include <QDir>

#include <QtEndian>

namespace {

bool fitsField(const QString &text, int width)
{
    return text.toUtf8().size() < width;
}

int productCode(const QString &name)
{
    for (int code = 1; code <= 6; ++code) {
        if (productTypeName(code) == name)
            return code;
    }
    return 0;
}

// When the check lets a listing through, none of its entries names a work folder or work file, as Windows reads
// it (either separator, any letter case, "." and ".." followed).
void checkWorkEntries(const QVector<FileItem> &items)
{
    static const WorkFolders folders = [] {
        WorkFolders made;
        made.application = fuzzScratchFolder() + QStringLiteral("/app/");
        made.temporaryValue = QStringLiteral("UpdateTmp/");
        made.backupValue = QStringLiteral("Backup");
        made.logValue = QStringLiteral("log/");
        made.temporary = made.application + made.temporaryValue;
        made.backup = made.application + made.backupValue + QLatin1Char('/');
        return made;
    }();
    QStringList entries;
    for (const FileItem &item : items)
        entries.append(item.filePath.isEmpty() ? item.fileName : item.filePath + QLatin1Char('/') + item.fileName);
    if (!fileops::refusedWorkEntry(folders, entries).isEmpty())
        return;
    for (const QString &entry : qAsConst(entries)) {
        const QString reached =
            QDir::cleanPath(QStringLiteral("/r/") + QString(entry).replace(QLatin1Char('\\'), QLatin1Char('/')));
        // "/r" itself: an empty entry names the application folder, which no file write can open.
        FUZZ_CHECK(reached == QLatin1String("/r") || reached.startsWith(QStringLiteral("/r/")),
                   QStringLiteral("let through, climbs out: ") + entry);
        const QString below = reached.mid(3);
        for (const QString &folder : {QStringLiteral("UpdateTmp"), QStringLiteral("Backup"), QStringLiteral("log")})
            FUZZ_CHECK(below.compare(folder, Qt::CaseInsensitive) != 0 &&
                           !below.startsWith(folder + QLatin1Char('/'), Qt::CaseInsensitive),
                       QStringLiteral("let through, names a work folder: ") + entry);
        for (const QString &file : {QStringLiteral("update/updateTmp.ini"), QStringLiteral("update/md5Tmp.txt")})
            FUZZ_CHECK(below.compare(file, Qt::CaseInsensitive) != 0,
                       QStringLiteral("let through, a work file: ") + entry);
    }
}

} // namespace

int fuzzVersionReply(const uint8_t *data, size_t size)
{
    fuzzInitOnce();
    const QByteArray payload = QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<int>(size));
    const VersionInfo info = parseVersionReply(payload);

    if (payload.size() < VersionReplyHeaderSize) {
        FUZZ_CHECK(!info.hasUpdate && info.version.isEmpty() && info.productType.isEmpty() && info.files.isEmpty(),
                   QStringLiteral("a short reply decodes to more than the default record"));
        return 0;
    }
    const quint32 count = qFromLittleEndian<quint32>(payload.constData() + 53);
    const qint64 room = (payload.size() - VersionReplyHeaderSize) / FileEntrySize;
    FUZZ_CHECK(static_cast<quint64>(info.files.size()) <= count && info.files.size() <= room,
               QStringLiteral("%1 entries from count %2 in %3 bytes").arg(info.files.size()).arg(count).arg(size));
    FUZZ_CHECK(info.files.size() == static_cast<int>(qMin<qint64>(count, room)),
               QStringLiteral("complete entries were dropped"));
    FUZZ_CHECK(info.hasUpdate == (payload.at(0) != 0), QStringLiteral("hasUpdate"));
    // Every byte of the field, at worst each turned into a three-byte replacement character.
    FUZZ_CHECK(info.version.toUtf8().size() <= 3 * VersionFieldWidth, info.version);

    QVector<FileItem> items;
    for (int i = 0; i < info.files.size(); ++i) {
        const FileEntry &entry = info.files.at(i);
        FUZZ_CHECK(entry.raw.size() == FileEntrySize,
                   QStringLiteral("entry %1 has %2 bytes").arg(i).arg(entry.raw.size()));
        FUZZ_CHECK(entry.raw == payload.mid(VersionReplyHeaderSize + FileEntrySize * i, FileEntrySize),
                   QStringLiteral("entry %1 is not the record as received").arg(i));
        checkWriterDestination(entry.filePath(), entry.fileName());
        items.append(entry.item());
    }

    checkWorkEntries(items);

    // Built again, the record decodes the same, as long as its texts fit their fields (a cut text cannot).
    bool fits = fitsField(info.version, VersionFieldWidth);
    for (const FileItem &item : qAsConst(items))
        fits = fits && fitsField(item.filePath, PathFieldWidth) && fitsField(item.fileName, NameFieldWidth);
    if (fits) {
        const VersionInfo again =
            parseVersionReply(makeVersionReply(info.hasUpdate, info.version, productCode(info.productType), items));
        FUZZ_CHECK(again.hasUpdate == info.hasUpdate && again.version == info.version &&
                       again.productType == info.productType && again.files.size() == info.files.size(),
                   QStringLiteral("the rebuilt reply decodes differently"));
        for (int i = 0; i < items.size(); ++i)
            FUZZ_CHECK(again.files.at(i).filePath() == items.at(i).filePath &&
                           again.files.at(i).fileName() == items.at(i).fileName,
                       QStringLiteral("entry %1 changed on the way back").arg(i));
    }
    return 0;
}
