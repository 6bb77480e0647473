// Lets one instance of an executable run at a time, keyed by the executable's full path.
#pragma once

#include <QString>

#ifdef Q_OS_WIN
#include <QSharedMemory>
#else
#include <QByteArray>
#endif

// The key of an executable: its native full path followed by "SystemObject_Update".
QString instanceKeyFor(const QString &executablePath);

// The key of this executable.
QString instanceKey();

// The lock of one instance key, held from a successful tryLockInstance until release() or the object's end.
// Windows: a named one-byte shared-memory segment, created under a named semaphore. Elsewhere: an advisory
// lock (flock) on a lock file named after the whole key, which the kernel drops when the process ends
// however it ends; its descriptor is not inherited by the programs the process starts.
class InstanceLock
{
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    bool isHeld() const;
    // Lets the next process take the lock (and removes the lock file).
    void release();

private:
    friend bool tryLockInstance(InstanceLock &lock, const QString &key, bool *heldElsewhere);
#ifdef Q_OS_WIN
    QSharedMemory segment;
#else
    int descriptor = -1;
    QByteArray file;
#endif
};

// Takes the lock of the given instance key into lock; false when another process holds it (heldElsewhere, when
// given, is then set) or when the lock cannot be taken at all (a warning names the cause).
// The update helper uses it to wait for a running update.exe to end.
bool tryLockInstance(InstanceLock &lock, const QString &key, bool *heldElsewhere = nullptr);

// Takes the instance lock for the rest of the process; false when it cannot, after an error record that says
// why (another instance holds it, or the lock could not be taken).
bool acquireInstanceLock();

#ifndef Q_OS_WIN
// The lock file of an instance key: "update-instance-<SHA-256 of the key in hex>.lock" in the system's
// temporary folder.
QString instanceLockFile(const QString &key);
#endif
