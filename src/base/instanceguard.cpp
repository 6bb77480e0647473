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
    const bool created = lock.create(1, QSharedMemory::ReadWrite);
    startup.release(1);
    return created;
}

bool acquireInstanceLock()
{
    // Lives as long as the process, so the segment does too.
    static QSharedMemory lock;
    return tryLockInstance(lock, instanceKey());
}
