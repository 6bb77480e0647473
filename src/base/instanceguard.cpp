#include "base/instanceguard.h"

#include "config/constants.h"

#include <QCoreApplication>
#include <QDir>
#include <QSharedMemory>
#include <QSystemSemaphore>

QString instanceKeyFor(const QString &executablePath)
{
    return QDir::toNativeSeparators(executablePath) + QString::fromLatin1(names::InstanceKeySuffix);
}

QString instanceKey()
{
    return instanceKeyFor(QCoreApplication::applicationFilePath());
}

namespace {

#ifdef Q_OS_UNIX
// A System V segment outlives a killed owner. Attaching and detaching removes it when nobody else is attached,
// and leaves a live instance's segment alone.
void removeDeadSegment(QSharedMemory &lock)
{
    if (lock.attach())
        lock.detach();
}
#endif

} // namespace

bool tryLockInstance(QSharedMemory &lock, const QString &key)
{
    QSystemSemaphore startup(key + QStringLiteral("_sem"), 1, QSystemSemaphore::Open);
    startup.acquire();
    lock.setKey(key + QStringLiteral("_mem"));
#ifdef Q_OS_UNIX
    removeDeadSegment(lock);
#endif
    bool created = lock.create(1, QSharedMemory::ReadWrite);
#ifdef Q_OS_UNIX
    // The segment's System V key holds only the low 16 bits of the key file's inode: a new key file can land
    // on the key of a segment that a killed holder of another lock left behind. That one goes the same way
    // (its key file too), and the second try finds the key free.
    if (!created && lock.error() == QSharedMemory::AlreadyExists) {
        removeDeadSegment(lock);
        created = lock.create(1, QSharedMemory::ReadWrite);
    }
#endif
    startup.release(1);
    return created;
}

bool acquireInstanceLock()
{
    // Lives as long as the process, so the segment does too.
    static QSharedMemory lock;
    return tryLockInstance(lock, instanceKey());
}
