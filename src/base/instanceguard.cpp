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

bool tryLockInstance(QSharedMemory &lock, const QString &key)
{
    QSystemSemaphore startup(key + QStringLiteral("_sem"), 1, QSystemSemaphore::Open);
    startup.acquire();
    lock.setKey(key + QStringLiteral("_mem"));
#ifdef Q_OS_UNIX
    // A System V segment outlives a killed owner. Attaching and detaching removes it when nobody else
    // is attached, and leaves a live instance's segment alone.
    if (lock.attach())
        lock.detach();
#endif
    bool created = lock.create(1, QSharedMemory::ReadWrite);
#ifdef Q_OS_UNIX
    // The system key comes from ftok of a key file that create() may have made afresh, and ftok keeps only
    // 16 bits of its inode: a segment left by a killed instance of another installation can hold that key.
    // Now that the key file exists, attaching reaches that segment and detaching removes it if no one uses it.
    if (!created && lock.error() == QSharedMemory::AlreadyExists) {
        if (lock.attach())
            lock.detach();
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
