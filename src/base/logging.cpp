#include "base/logging.h"

#include "config/configstore.h"

#include <QCoreApplication>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <memory>
#include <vector>

namespace {

constexpr const char *LoggerName = "update_helper";
constexpr std::size_t MaxLogFileSize = 5242880;
constexpr std::size_t MaxRotatedFiles = 3;
constexpr const char *RecordPattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] [%t] %v";

std::shared_ptr<spdlog::logger> sharedLogger;
spdlog::logger *logger = nullptr;

void logOrFallBack(spdlog::level::level_enum level, const char *prefix, std::ostream &fallback, const QString &message)
{
    const std::string text = message.toStdString();
    if (logger) {
        logger->log(level, spdlog::string_view_t(text));
        return;
    }
    fallback << prefix << text << std::endl;
}

} // namespace

void startLogger(const LoggerSetup &setup)
{
    try {
        std::vector<spdlog::sink_ptr> sinks;
        if (setup.alsoToConsole) {
            auto consoleSink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
            consoleSink->set_level(spdlog::level::info);
            sinks.push_back(consoleSink);
        }
        auto fileSink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            setup.filePath.toStdString(), setup.maxFileSize, setup.maxRotatedFiles, false);
        fileSink->set_level(spdlog::level::debug);
        sinks.push_back(fileSink);

        auto created = std::make_shared<spdlog::logger>(setup.name, sinks.begin(), sinks.end());
        sharedLogger = created;
        logger = created.get();
        logger->set_level(spdlog::level::debug);
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            RecordPattern, spdlog::pattern_time_type::local, std::string("\r\n")));
        // Every record reaches the file at once: the log must tell what happened even when the process
        // is killed, and other programs watch it while the tool runs.
        logger->flush_on(spdlog::level::debug);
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
                 MaxLogFileSize, MaxRotatedFiles, true});
    logInfo(QStringLiteral("Update started"));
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
