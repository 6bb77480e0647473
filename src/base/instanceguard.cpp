#include "base/instanceguard.h"

#include "base/logging.h"
#include "config/constants.h"

#include <QCoreApplication>
#include <QDir>

#ifdef Q_OS_WIN
#include <QSystemSemaphore>
#else
#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

QString instanceKeyFor(const QString &executablePath)
{
    return QDir::toNativeSeparators(executablePath) + QString::fromLatin1(names::InstanceKeySuffix);
}

QString instanceKey()
{
    return instanceKeyFor(QCoreApplication::applicationFilePath());
}

bool acquireInstanceLock()
{
    // Lives as long as the process, so the lock does too.
    static InstanceLock lock;
    bool heldElsewhere = false;
    if (tryLockInstance(lock, instanceKey(), &heldElsewhere))
        return true;
    const QString executable = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    if (heldElsewhere)
        logError(QStringLiteral("Another update.exe is already running for this installation (") + executable +
                 QStringLiteral("); this one ends without doing anything (exit code 1)"));
    else
        logError(QStringLiteral("Cannot take the single-instance lock of ") + executable +
                 QStringLiteral("; this one ends without doing anything (exit code 1)"));
    return false;
}

#ifdef Q_OS_WIN

InstanceLock::~InstanceLock() = default;

bool InstanceLock::isHeld() const
{
    return segment.isAttached();
}

void InstanceLock::release()
{
    segment.detach();
}

bool tryLockInstance(InstanceLock &lock, const QString &key, bool *heldElsewhere)
{
    QSystemSemaphore startup(key + QStringLiteral("_sem"), 1, QSystemSemaphore::Open);
    startup.acquire();
    lock.segment.setKey(key + QStringLiteral("_mem"));
    const bool created = lock.segment.create(1, QSharedMemory::ReadWrite);
    startup.release(1);
    if (!created && heldElsewhere)
        *heldElsewhere = lock.segment.error() == QSharedMemory::AlreadyExists;
    return created;
}

#else

// System V keys (what QSharedMemory and QSystemSemaphore use here) come from ftok(), which keeps only 16 bits
// of a key file's inode: two installations can share a key, and a killed process leaves its segment behind.
// A lock on a file named after the whole key has neither fault.

namespace {

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the lock file's name still names the file that descriptor has open.
bool namesOpenFile(const QByteArray &file, int descriptor)
{
    struct stat opened, named;
    return ::fstat(descriptor, &opened) == 0 && ::lstat(file.constData(), &named) == 0 && sameFile(opened, named);
}

} // namespace

QString instanceLockFile(const QString &key)
{
    const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QDir::tempPath() + QStringLiteral("/update-instance-") + QString::fromLatin1(hash) + QStringLiteral(".lock");
}

InstanceLock::~InstanceLock()
{
    release();
}

bool InstanceLock::isHeld() const
{
    return descriptor >= 0;
}

void InstanceLock::release()
{
    if (descriptor < 0)
        return;
    // Removed while still locked, and only while the name is still ours: a process that opened the file in
    // the meantime finds its name gone once it has the lock, and starts over with a new file.
    if (namesOpenFile(file, descriptor))
        ::unlink(file.constData());
    ::close(descriptor);
    descriptor = -1;
}

bool tryLockInstance(InstanceLock &lock, const QString &key, bool *heldElsewhere)
{
    lock.release();
    const QByteArray file = QFile::encodeName(instanceLockFile(key));
    // More than one round only when a holder releases (and removes the file) between our open and our lock.
    for (int round = 0; round < 100; ++round) {
        // Close-on-exec: a program this process starts must not keep the lock after this process ends.
        const int descriptor = ::open(file.constData(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (descriptor < 0) {
            logWarn(QStringLiteral("Cannot open the instance lock file ") + QFile::decodeName(file) +
                    QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(descriptor);
            if (error == EWOULDBLOCK) {
                if (heldElsewhere)
                    *heldElsewhere = true;
                return false;
            }
            logWarn(QStringLiteral("Cannot lock the instance lock file ") + QFile::decodeName(file) +
                    QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error)));
            return false;
        }
        if (namesOpenFile(file, descriptor)) {
            lock.descriptor = descriptor;
            lock.file = file;
            return true;
        }
        ::close(descriptor);
    }
    return false;
}

#endif
