// The logger of update.exe ("update_helper": console from info up, rotating update.log from debug up) and of
// update-helper (update-helper.log), set up by one function, and the facade that both programs log through.
#pragma once

#include <QString>

#include <cstddef>

// What differs between the programs' loggers; the record format is the same.
struct LoggerSetup
{
    const char *name;
    QString filePath;
    std::size_t maxFileSize;
    std::size_t maxRotatedFiles;
    bool alsoToConsole; // info and above also on standard output
    // 0: every record is written out at once. Above 0 (for a program that runs an event loop): warnings and
    // errors at once, other records within this many milliseconds (see logging.cpp).
    int flushLagMs;
};

// Builds the logger that the facade writes to; a failure is reported on standard error and the facade
// falls back to plain console output.
void startLogger(const LoggerSetup &setup);

// update.exe's logger from [Paths] Log, then "Update started".
void initLogging();

// Writes out every record logged so far (for a reader of the log file in the same process).
void flushLog();

// Each takes one finished message, written as UTF-8; it is never parsed as a format string.
void logDebug(const QString &message);
void logInfo(const QString &message);
void logWarn(const QString &message);
void logError(const QString &message);
