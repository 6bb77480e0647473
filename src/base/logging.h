// The tool's logger "update_helper" (console from info up, rotating update.log from debug up) and its facade.
#pragma once

#include <string>

// Builds the logger from [Paths] Log; a failure is reported on standard error and the facade falls back
// to plain console output.
void initLogging();

// Each takes one finished UTF-8 message; it is never parsed as a format string.
void logDebug(const std::string &message);
void logInfo(const std::string &message);
void logWarn(const std::string &message);
void logError(const std::string &message);
