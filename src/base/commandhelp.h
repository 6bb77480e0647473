// --help and --version of update.exe and the tool programs, answered before anything else runs, so that
// asking for them touches nothing: no log, no settings, no instance lock, no program started.
#pragma once

// The version of this build of the tool and its programs.
const char *toolVersion();

// When the first argument is "--help" (or "-h") writes usage, when it is "--version" writes "<name> <version>",
// to standard output, and returns true: the program then ends with exit code 0. Any other first argument keeps
// its meaning (delayed-start passes its arguments on to the program it starts).
bool answeredHelpOrVersion(int argc, char *argv[], const char *name, const char *usage);
