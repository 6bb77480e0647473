// The installed version in system.cfg and in the version file, written after an apply and put back by a rollback.
#include "fileops/installedversion.h"

#include "base/logging.h"
#include "config/constants.h"
#include "fileops/durablefile.h"
#include "fileops/failurereason.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>

namespace {

// One line of the INI text, split so that content + end gives back the exact bytes; edits touch
// content and leave the line end alone.
struct Line
{
    QByteArray content; // without its line end
    QByteArray end;     // "\n", "\r\n" or empty for a last line without one
};

// "A\r\nB" gives {"A", "\r\n"} and {"B", ""}. A newline at the very end adds no empty line after
// it, so joinLines restores the text byte for byte.
QList<Line> splitLines(const QByteArray &text)
{
    QList<Line> lines;
    int start = 0;
    while (start < text.size()) {
        const int newline = text.indexOf('\n', start);
        const int stop = newline < 0 ? text.size() : newline;
        Line line;
        line.content = text.mid(start, stop - start);
        if (newline >= 0)
            line.end = "\n";
        if (line.content.endsWith('\r')) {
            line.content.chop(1);
            line.end.prepend('\r');
        }
        lines.append(line);
        start = stop + 1;
    }
    return lines;
}

// The name of a section header line, or a null array for any other line.
QByteArray sectionName(QByteArray content, bool first)
{
    // A UTF-8 byte order mark before the first header would hide its '['. It is cut from this
    // local copy only, so the file keeps it.
    if (first && content.startsWith("\xEF\xBB\xBF"))
        content.remove(0, 3);
    content = content.trimmed();
    const int close = content.indexOf(']');
    if (!content.startsWith('[') || close < 0)
        return QByteArray();
    const QByteArray name = content.mid(1, close - 1).trimmed();
    // "[]" is a header with an empty name; it must not come back null, which callers take as "no
    // header".
    return name.isNull() ? QByteArray("") : name;
}

bool isKeyLine(const QByteArray &content, const QByteArray &key)
{
    // The name before '=' must match exactly, case included. A line starting with '=' has no name,
    // and a commented-out ";Version=1" does not match "Version".
    const int equals = content.indexOf('=');
    return equals > 0 && content.left(equals).trimmed() == key;
}

// Replaces the value of a key line, keeping the spaces around it and a trailing comment.
QByteArray withValue(const QByteArray &content, const QByteArray &value)
{
    // With value 2.0, "Version = 1.0 ; old" has its value from 10 up to 13, the space before the
    // comment being given back, and becomes "Version = 2.0 ; old".
    int begin = content.indexOf('=') + 1;
    while (begin < content.size() && (content.at(begin) == ' ' || content.at(begin) == '\t'))
        ++begin;
    int end = begin;
    // Inside quotes a ';' belongs to the value and a backslash hides the character after it, so
    // neither ends the scan early. The old quotes are replaced along with the value.
    if (end < content.size() && content.at(end) == '"') {
        ++end;
        while (end < content.size() && content.at(end) != '"')
            end += content.at(end) == '\\' ? 2 : 1;
        // Steps past the closing quote; the limit holds when that quote is missing or a backslash
        // ends the line.
        end = qMin(end + 1, content.size());
    } else {
        const int comment = content.indexOf(';', begin);
        end = comment < 0 ? content.size() : comment;
        while (end > begin && (content.at(end - 1) == ' ' || content.at(end - 1) == '\t'))
            --end;
    }
    return content.left(begin) + value + content.mid(end);
}

QByteArray joinLines(const QList<Line> &lines)
{
    QByteArray text;
    for (const Line &line : lines)
        text += line.content + line.end;
    return text;
}

QString versionFilePath(const WorkFolders &folders)
{
    return folders.application + texts::UpdateFolder + texts::UpdateIni;
}

QString systemCfgPath(const WorkFolders &folders)
{
    return folders.application + QString::fromLatin1(names::SystemCfg);
}

} // namespace

namespace fileops {

QByteArray withIniValue(const QByteArray &text, const QStringList &sections, const QString &key, const QString &value)
{
    QList<Line> lines = splitLines(text);
    const QByteArray keyBytes = key.toUtf8();
    const QByteArray valueBytes = value.toUtf8();
    // Added lines take the line end of the first line that has one, so a "\r\n" file stays
    // uniform.
    QByteArray lineEnd = "\n";
    for (const Line &line : qAsConst(lines)) {
        if (!line.end.isEmpty()) {
            lineEnd = line.end;
            break;
        }
    }

    // Section of every line; the lines before the first header belong to none.
    QList<QByteArray> sectionOf;
    QByteArray current;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray name = sectionName(lines.at(i).content, i == 0);
        if (!name.isNull())
            current = name;
        // A header line gets a null entry, so it matches no named section, and the search for a
        // section's end stops at the next header.
        sectionOf.append(name.isNull() ? current : QByteArray());
    }

    // First pass: the key exists somewhere. Every occurrence in the first matching spelling is
    // changed, also in repeated blocks of that section, so a duplicate cannot keep the old value.
    // Later spellings are then left alone.
    for (const QString &section : sections) {
        const QByteArray wanted = section.toUtf8();
        bool edited = false;
        for (int i = 0; i < lines.size(); ++i) {
            if (sectionOf.at(i) == wanted && isKeyLine(lines.at(i).content, keyBytes)) {
                lines[i].content = withValue(lines.at(i).content, valueBytes);
                edited = true;
            }
        }
        if (edited)
            return joinLines(lines);
    }

    const Line entry{keyBytes + '=' + valueBytes, lineEnd};
    // Second pass: no spelling holds the key. The entry goes after the last non-blank line of the
    // section's first block: in "[General]", "A=1", "", "[X]" last is 1, so it lands at 2, before
    // the blank line.
    for (const QString &section : sections) {
        const QByteArray wanted = section.toUtf8();
        int header = -1;
        int last = -1;
        for (int i = 0; i < lines.size(); ++i) {
            if (header < 0 && sectionName(lines.at(i).content, i == 0) == wanted)
                header = last = i;
            else if (header >= 0 && sectionOf.at(i) == wanted && !lines.at(i).content.trimmed().isEmpty())
                last = i;
            else if (header >= 0 && sectionOf.at(i) != wanted)
                break;
        }
        if (header < 0)
            continue;
        // Without a line end here the new entry would run on into this line.
        if (lines.at(last).end.isEmpty())
            lines[last].end = lineEnd;
        lines.insert(last + 1, entry);
        return joinLines(lines);
    }

    if (!lines.isEmpty() && lines.last().end.isEmpty())
        lines.last().end = lineEnd;
    // No spelling exists as a section, so sections must not be empty. An empty text with section
    // Version, key Version and value 2.0 becomes "[Version]\nVersion=2.0\n".
    lines.append(Line{'[' + sections.last().toUtf8() + ']', lineEnd});
    lines.append(entry);
    return joinLines(lines);
}

bool isPlainIniValue(const QString &value)
{
    // Spaces at the edges would be lost when the value is read back, as withIniValue writes it
    // without quotes. An empty value passes.
    if (value != value.trimmed())
        return false;
    for (const QChar c : value) {
        const ushort code = c.unicode();
        if (code < 0x20 || code > 0x7E)
            return false;
        if (QStringLiteral(";\"\\,=#").contains(c))
            return false;
    }
    return true;
}

bool setIniValue(const QString &path, const QStringList &sections, const QString &key, const QString &value,
                 QString &error)
{
    QByteArray text;
    if (QFileInfo::exists(path)) {
        QFile existing(path);
        if (!existing.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("Cannot read %1: %2").arg(path, existing.errorString());
            return false;
        }
        text = existing.readAll();
    } else if (QString reason; !makeFolder(QFileInfo(path).absolutePath(), reason)) {
        error = withReason(QStringLiteral("Cannot create the folder of %1").arg(path), reason);
        return false;
    }
    const QByteArray edited = withIniValue(text, sections, key, value);
    if (edited == text)
        return true;
    // A reader sees the old file or the new one, never half of it.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(edited) != edited.size() || !file.commit()) {
        error = QStringLiteral("Cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool recordInstalledVersion(const WorkFolders &folders, const QString &version, QString &error)
{
    if (version.isEmpty()) {
        logWarn(QStringLiteral("The update names no version; the installed version stays as it was"));
        return true;
    }
    if (!isPlainIniValue(version)) {
        error = QStringLiteral("The update's version cannot be written to %1: \"%2\"").arg(names::SystemCfg, version);
        logError(error);
        return false;
    }
    // The rollback copies the backup over the installation, so the saved copy puts the old version back.
    const QString settings = systemCfgPath(folders);
    const QString saved = folders.backup + QString::fromLatin1(names::SystemCfg);
    if (!QFileInfo::exists(saved)) {
        QDir().mkpath(folders.backup);
        QFile source(settings);
        if (!source.copy(saved)) {
            error = withReason(QStringLiteral("Cannot save %1 to %2").arg(settings, saved), source.errorString());
            logError(error);
            return false;
        }
    }
    // QSettings reads a hand-written [General] as keys without a group and spells its own group [%General].
    if (!setIniValue(settings, {QStringLiteral("%General"), QString::fromLatin1(names::GroupGeneral)},
                     QString::fromLatin1(names::KeyVersion), version, error) ||
        !setIniValue(versionFilePath(folders), {QString::fromLatin1(names::GroupVersion)},
                     QString::fromLatin1(names::KeyVersion), version, error)) {
        logError(error);
        return false;
    }
    logInfo(QStringLiteral("Installed version is now %1").arg(version));
    return true;
}

bool versionFileIsNew(const WorkFolders &folders)
{
    // Both checks look only at the backup folder, so the answer holds only while the backup is
    // still there.
    return QFileInfo::exists(folders.backup + QString::fromLatin1(names::SystemCfg)) &&
           !QFileInfo::exists(folders.backup + texts::UpdateFolder + texts::UpdateIni);
}

void removeVersionFile(const WorkFolders &folders)
{
    // This does not ask versionFileIsNew itself; the caller must, or a version file restored from
    // the backup would be deleted.
    const QString path = versionFilePath(folders);
    if (QFileInfo::exists(path) && QFile::remove(path))
        logInfo(QStringLiteral("Removed the version file that the update wrote: ") + path);
}

} // namespace fileops
