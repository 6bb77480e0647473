/*
 * Compares only the first argument, exactly and with case, so an option further along is ignored.
 */
#include "base/commandhelp.h"

#include <cstdio>
#include <cstring>

const char *toolVersion()
{
    return UPDATE_TOOL_VERSION;
}

bool answeredHelpOrVersion(int argc, char *argv[], const char *name, const char *usage)
{
    if (argc < 2)
        return false;
    const char *first = argv[1];
    if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0) {
        std::fputs(usage, stdout);
        // Flushed here, so the text is out before the caller goes on to end the process.
        std::fflush(stdout);
        return true;
    }
    if (std::strcmp(first, "--version") == 0) {
        std::printf("%s %s\n", name, toolVersion());
        std::fflush(stdout);
        return true;
    }
    return false;
}
