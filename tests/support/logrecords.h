// The records that the tool's logger wrote to its log file, read back for checks on exact log lines.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

struct LogRecord
{
    QString level; // "debug", "info", "warning", "error"
    QString message;
};

// Reads update.log of the running test's application folder ([Paths] Log), from a mark on.
// initLogging() must have run with that folder.
class LogRecords
{
public:
    LogRecords(); // marks the current end of the log
    void mark();

    QList<LogRecord> since() const;
    // The messages since the mark, optionally only those of one level.
    QStringList messages(const QString &level = QString()) const;

    static QString logFilePath();

private:
    qint64 offset = 0;
};
