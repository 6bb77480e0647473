#include "base/logging.h"

#include "config/configstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr const char *LoggerName = "update_helper";
constexpr std::size_t MaxLogFileSize = 5242880;
constexpr std::size_t MaxRotatedFiles = 3;
constexpr const char *RecordPattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%t] %v";

// Standard output that is no console (console mode read by the starting program, a file): the records as the
// coloured console sink writes them there (no colours), but written out with the log file, not one system call
// per record.
class RedirectedConsoleSink : public spdlog::sinks::base_sink<std::mutex>
{
protected:
    void sink_it_(const spdlog::details::log_msg &msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), stdout);
    }
    void flush_() override { std::fflush(stdout); }
};

spdlog::sink_ptr makeConsoleSink()
{
    if (spdlog::details::os::in_terminal(stdout))
        return std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    return std::make_shared<RedirectedConsoleSink>();
}

// update.exe's records reach the log file (and a redirected standard output) at most this long after they were
// logged, while its event loop runs or it logs on.
constexpr int UpdateFlushLagMs = 50;

std::shared_ptr<spdlog::logger> sharedLogger;
spdlog::logger *logger = nullptr;
int flushLagMs = 0;

// Held by the GUI thread only.
QElapsedTimer sinceFlush;
bool flushQueued = false;

void flushNow()
{
    logger->flush();
    sinceFlush.start();
}

// Writing every record out at once costs a system call per sink and record, which a download logs several times
// per block; so records can be written out in batches: warnings and errors at once (flush_on), the others once
// the last write-out is flushLagMs ago, by the next record or by a timer of the event loop, whichever comes first.
// A watching program sees every record within that time; an ordinary exit writes out the rest.
void afterRecord(spdlog::level::level_enum level)
{
    const QCoreApplication *app = QCoreApplication::instance();
    const bool onMainThread = app && QThread::currentThread() == app->thread();
    if (level >= spdlog::level::warn) {
        // Written out by the logger itself (flush_on).
        if (onMainThread)
            sinceFlush.start();
        return;
    }
    if (flushLagMs <= 0 || !onMainThread) {
        logger->flush();
        return;
    }
    if (!sinceFlush.isValid() || sinceFlush.elapsed() >= flushLagMs) {
        flushNow();
        return;
    }
    if (flushQueued)
        return;
    flushQueued = true;
    QTimer::singleShot(static_cast<int>(flushLagMs - sinceFlush.elapsed()), app, [] {
        flushQueued = false;
        if (logger)
            flushNow();
    });
}

void logOrFallBack(spdlog::level::level_enum level, const char *prefix, std::ostream &fallback, const QString &message)
{
    const std::string text = message.toStdString();
    if (logger) {
        logger->log(level, spdlog::string_view_t(text));
        afterRecord(level);
        return;
    }
    fallback << prefix << text << std::endl;
}

// spdlog's file name: wide on Windows (its library is built with SPDLOG_WCHAR_FILENAMES there), where a narrow
// name goes through the ANSI code page and a folder named outside it would come out garbled; UTF-8 elsewhere.
spdlog::filename_t logFileName(const QString &path)
{
#ifdef SPDLOG_WCHAR_FILENAMES
    return QDir::toNativeSeparators(path).toStdWString();
#else
    return path.toStdString();
#endif
}

} // namespace

void startLogger(const LoggerSetup &setup)
{
    try {
        std::vector<spdlog::sink_ptr> sinks;
        if (setup.alsoToConsole) {
            const spdlog::sink_ptr consoleSink = makeConsoleSink();
            consoleSink->set_level(spdlog::level::info);
            sinks.push_back(consoleSink);
        }
        auto fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            logFileName(setup.filePath), setup.maxFileSize, setup.maxRotatedFiles, false);
        fileSink->set_level(spdlog::level::debug);
        sinks.push_back(fileSink);

        auto created = std::make_shared<spdlog::logger>(setup.name, sinks.begin(), sinks.end());
        sharedLogger = created;
        flushLagMs = setup.flushLagMs;
        logger = created.get();
        logger->set_level(spdlog::level::debug);
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            RecordPattern, spdlog::pattern_time_type::local, std::string("\r\n")));
        // Warnings and errors reach the file at once, the others within FlushLagMs: the log must tell what
        // happened even when the process is killed, and other programs watch it while the tool runs.
        logger->flush_on(spdlog::level::warn);
        spdlog::register_logger(created);
        spdlog::set_default_logger(created);
    } catch (const spdlog::spdlog_ex &ex) {
        std::cerr << "Log initialization failed: " << ex.what() << std::endl;
    }
}

void initLogging()
{
    const QString logFolder = ConfigStore::instance().logPath();
    startLogger({LoggerName,
                 QCoreApplication::applicationDirPath() + QLatin1Char('/') + logFolder + QStringLiteral("update.log"),
                 MaxLogFileSize, MaxRotatedFiles, true, UpdateFlushLagMs});
    logInfo(QStringLiteral("Update started"));
}

void flushLog()
{
    if (logger)
        logger->flush();
}

void logDebug(const QString &message)
{
    logOrFallBack(spdlog::level::debug, "[DEBUG] ", std::cout, message);
}
void logInfo(const QString &message)
{
    logOrFallBack(spdlog::level::info, "[INFO] ", std::cout, message);
}
void logWarn(const QString &message)
{
    logOrFallBack(spdlog::level::warn, "[WARN] ", std::cout, message);
}
void logError(const QString &message)
{
    logOrFallBack(spdlog::level::err, "[ERROR] ", std::cerr, message);
}
