/*
 * Writes and reads the text list of a release's patches: a header line, then one line per patch
 * with its slot, sizes, digests and path. writeList sorts with comesBefore, and parseList demands
 * that same order, which also rules out duplicates. A list is taken whole or not at all: on a
 * refusal the entries are empty and error holds the reason.
 */
#include "release/patchlist.h"

#include "release/releasemanifest.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

const QByteArray Header = "update-patches 1";

QString hexOf(const QByteArray &raw)
{
    return QString::fromLatin1(raw.toHex());
}

bool lowerHex(const QString &text, int length)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]+$"));
    return text.size() == length && pattern.match(text).hasMatch();
}

// A size as the writer spells it: decimal, no sign, no leading zero.
bool parseSize(const QString &text, qint64 &size)
{
    // Eighteen digits always fit a qint64, so toLongLong cannot overflow. "0" passes, "007" does
    // not.
    if (text.isEmpty() || text.size() > 18 || (text.size() > 1 && text.startsWith(QLatin1Char('0'))))
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    size = text.toLongLong();
    return true;
}

bool comesBefore(const PatchEntry &a, const PatchEntry &b)
{
    // Paths compare by their UTF-8 bytes, so the order depends on no locale. One path may appear
    // under several slots, in rising order.
    const QByteArray left = a.path.toUtf8();
    const QByteArray right = b.path.toUtf8();
    return left != right ? left < right : a.slot < b.slot;
}

} // namespace

QString PatchEntry::patchPath() const
{
    // The slot's own folder keeps patches for the same file apart: slot 2 of "bin/a.dll" ends in
    // "2/bin/a.dll.zst".
    return patches::Folder + QString::number(slot) + QLatin1Char('/') + path + QStringLiteral(".zst");
}

namespace patches {

bool isPatchFile(const QString &path)
{
    return path == ListPath || path == SignaturePath || path.startsWith(Folder);
}

QByteArray writeList(QVector<PatchEntry> entries)
{
    std::sort(entries.begin(), entries.end(), comesBefore);
    QByteArray text = Header + '\n';
    for (const PatchEntry &entry : qAsConst(entries)) {
        // The path goes in with the last arg call, so a "%1" inside a file name is not taken for a
        // placeholder.
        text += QStringLiteral("patch %1 %2 %3 %4 %5 %6 %7 %8\n")
                    .arg(entry.slot)
                    .arg(entry.baseSize)
                    .arg(hexOf(entry.baseSha256))
                    .arg(entry.patchSize)
                    .arg(hexOf(entry.patchSha256))
                    .arg(entry.targetSize)
                    .arg(entry.targetMd5, entry.path)
                    .toUtf8();
    }
    return text;
}

bool parseList(const QByteArray &text, QVector<PatchEntry> &entries, QString &error)
{
    entries.clear();
    if (!text.endsWith('\n') || text.contains('\r')) {
        error = QStringLiteral("not LF-ended lines");
        return false;
    }
    // Without its last LF the text splits into real lines only; an empty last piece would be
    // refused as no patch line.
    const QList<QByteArray> lines = text.left(text.size() - 1).split('\n');
    if (lines.first() != Header) {
        error = QStringLiteral("line 1: not \"%1\"").arg(QString::fromLatin1(Header));
        return false;
    }
    for (int i = 1; i < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines.at(i));
        const auto refuse = [&](const QString &why) {
            error = QStringLiteral("line %1: %2").arg(i + 1).arg(why);
            entries.clear();
            return false;
        };
        // Decoding replaces invalid bytes, so such a line no longer encodes to what was received.
        if (line.toUtf8() != lines.at(i))
            return refuse(QStringLiteral("not UTF-8"));
        // The path is the rest of the line and may hold spaces.
        const QStringList fields = line.split(QLatin1Char(' '));
        // The word "patch", seven values and at least one piece of path make nine.
        if (fields.size() < 9 || fields.at(0) != QLatin1String("patch"))
            return refuse(QStringLiteral("not a patch line"));
        PatchEntry entry;
        qint64 slot = 0;
        // The range is tested in 64 bits, before the cast to int could change the value.
        if (!parseSize(fields.at(1), slot) || slot < 1 || slot > MaxSlot)
            return refuse(QStringLiteral("slot out of range"));
        entry.slot = static_cast<int>(slot);
        if (!lowerHex(fields.at(3), 64) || !lowerHex(fields.at(5), 64) || !lowerHex(fields.at(7), 32))
            return refuse(QStringLiteral("digest not in lowercase hex"));
        entry.baseSha256 = QByteArray::fromHex(fields.at(3).toLatin1());
        entry.patchSha256 = QByteArray::fromHex(fields.at(5).toLatin1());
        entry.targetMd5 = fields.at(7);
        if (!parseSize(fields.at(2), entry.baseSize) || !parseSize(fields.at(4), entry.patchSize) ||
            !parseSize(fields.at(6), entry.targetSize))
            return refuse(QStringLiteral("size not a decimal number"));
        // The split keeps empty pieces, so joining restores the path exactly, even with two spaces
        // in a row.
        entry.path = fields.mid(8).join(QLatin1Char(' '));
        if (!release::isListablePath(entry.path))
            return refuse(QStringLiteral("path not allowed: ") + entry.path);
        // Comparing with the previous entry is enough for the whole list. Equal path and slot come
        // before each other in neither direction, so a repeat is refused too.
        if (!entries.isEmpty() && !comesBefore(entries.last(), entry))
            return refuse(QStringLiteral("not sorted, or listed twice: ") + entry.path);
        entries.append(entry);
    }
    return true;
}

} // namespace patches
