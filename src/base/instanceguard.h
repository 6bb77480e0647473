// Lets one instance of an executable run at a time, keyed by the executable's full path.
#pragma once

#include <QString>

class QSharedMemory;

// The key of an executable: its native full path followed by "SystemObject_Update".
QString instanceKeyFor(const QString &executablePath);

// The key of this executable.
QString instanceKey();

// Creates the one-byte lock segment of the given instance key in lock; false when another process holds it.
// The update helper uses it to wait for a running update.exe to end.
bool tryLockInstance(QSharedMemory &lock, const QString &key);

// Takes the instance lock for the rest of the process; false when another instance holds it.
bool acquireInstanceLock();
