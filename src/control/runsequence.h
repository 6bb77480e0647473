// What update.exe does after its single-instance guard: set-up, run mode, check or helper mode,
// event loop, exit code.
#pragma once

class CControler;

// Runs one controller through the sequence and returns the process's exit code.
int runSequence(CControler &controler);

// The same with a controller of its own, destroyed before returning (so before the application object).
int runSequence();
