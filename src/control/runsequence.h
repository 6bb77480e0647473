// What update.exe does after its single-instance guard: set-up, run mode, check or helper mode,
// event loop, exit code.
#pragma once

#include <QStringList>

class CControler;

// Runs one controller through the sequence with the given command line and returns the process's exit code.
int runSequence(CControler &controler, const QStringList &arguments);

// The same for this process's command line, with a controller of its own that is destroyed before
// returning (so before the application object).
int runSequence();
