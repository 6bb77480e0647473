// A server program of a test fixture on a free port of 127.0.0.1: picking the port, and waiting until the
// program listens on it.
#pragma once

#include <QString>

class QProcess;

// A port of 127.0.0.1 that was free a moment ago (0 when none could be had).
quint16 freeLoopbackPort();

// Waits until port of 127.0.0.1 accepts a connection while process runs; false when the process ended first
// (a failed bind, say) or timeoutMs passed, and then the process is ended.
bool waitUntilListening(QProcess &process, quint16 port, int timeoutMs = 10000);
