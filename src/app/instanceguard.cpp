#include "app/instanceguard.h"

#include "config/constants.h"

#include <QCoreApplication>
#include <QDir>
#include <QSharedMemory>
#include <QSystemSemaphore>

QString instanceKey()
{
    return QDir::toNativeSeparators(QCoreApplication::applicationFilePath())
           + QString::fromLatin1(names::InstanceKeySuffix);
}

static QSharedMemory &instanceLock(const QString &key)
{
    static QSharedMemory lock(key);
    return lock;
}

bool acquireInstanceLock()
{
    const QString key = instanceKey();
    QSystemSemaphore startup(key + QStringLiteral("_sem"), 1, QSystemSemaphore::Open);
    startup.acquire();
    QSharedMemory &lock = instanceLock(key + QStringLiteral("_mem"));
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
