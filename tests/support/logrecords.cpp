/*
 * Reads back what this process logged by keeping a byte offset into update.log and parsing only
 * what lies behind it. mark() moves the offset to the current end, since() reads from there
 * without moving it, so a later call returns the same records plus newer ones, and messages()
 * filters them by level.
 */
#include "support/logrecords.h"

#include "base/logging.h"
#include "config/configstore.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

QString LogRecords::logFilePath()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + ConfigStore::instance().logPath() +
           QStringLiteral("update.log");
}

LogRecords::LogRecords()
{
    mark();
}

void LogRecords::mark()
{
    // Records of this process may still wait to be written out.
    flushLog();
    offset = QFileInfo(logFilePath()).size();
}

QList<LogRecord> LogRecords::since() const
{
    QList<LogRecord> records;
    flushLog();
    QFile file(logFilePath());
    if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
        return records;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        // "[time] [level] [thread] message"
        const int levelStart = line.indexOf("] [");
        // "[t] [info] [1] done" has levelStart 2 and levelEnd 9, so the level is the 4 characters
        // from 5; the message starts at threadEnd + 2 = 15.
        const int levelEnd = line.indexOf(']', levelStart + 3);
        const int threadEnd = line.indexOf("] ", levelEnd + 1);
        if (levelStart < 0 || levelEnd < 0 || threadEnd < 0)
            continue;
        records.append({QString::fromUtf8(line.mid(levelStart + 3, levelEnd - levelStart - 3)),
                        QString::fromUtf8(line.mid(threadEnd + 2))});
    }
    return records;
}

QStringList LogRecords::messages(const QString &level) const
{
    QStringList result;
    const QList<LogRecord> records = since();
    for (const LogRecord &record : records) {
        if (level.isEmpty() || record.level == level)
            result << record.message;
    }
    return result;
}
