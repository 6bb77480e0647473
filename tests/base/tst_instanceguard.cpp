// The single-instance lock: one holder per key, and no stale System V segment in its way.
#include "base/instanceguard.h"

#include "support/testappfolder.h"

#include <QFileInfo>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace {

const QString Executable = QStringLiteral("/opt/app/update.exe");

bool segmentExists(int id)
{
    shmid_ds status;
    return shmctl(id, IPC_STAT, &status) == 0;
}

} // namespace

class TestInstanceGuard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The key files of the locks go to the system's temporary folder: here one of this test's own.
        QVERIFY(systemTemp.isValid());
        qputenv("TMPDIR", QFile::encodeName(systemTemp.path()));
    }

    // The semaphores stay in the system until removed; the segments go with their last holder.
    void cleanup()
    {
        for (const QString &executable : qAsConst(used))
            removeInstanceLock(executable);
        used.clear();
    }

    void oneHolderAtATime()
    {
        const QString other = use(QStringLiteral("/opt/other/update.exe"));
        QSharedMemory first;
        QVERIFY(tryLockInstance(first, instanceKeyFor(use(Executable))));
        QSharedMemory second;
        QVERIFY(!tryLockInstance(second, instanceKeyFor(Executable)));
        QVERIFY(tryLockInstance(second, instanceKeyFor(other)));
        second.detach();
        first.detach();
        QVERIFY(tryLockInstance(second, instanceKeyFor(Executable)));
    }

    // A segment's System V key holds only the low 16 bits of its key file's inode, so a new key file can
    // land on the key of a segment that a killed holder of another lock left behind.
    void aDeadSegmentOfAnotherLockAtTheSameKeyDoesNotStopIt()
    {
        bool collided = false;
        for (int attempt = 0; attempt < 20 && !collided; ++attempt) {
            // Freed inode numbers go to the next files made in the folder: the lock's semaphores' key files
            // and its segment's. Each of them finds a dead segment at its key.
            QVector<int> dead;
            for (int i = 0; i < 4; ++i) {
                const QString probe = systemTemp.filePath(QStringLiteral("probe%1").arg(i));
                QFile file(probe);
                QVERIFY(file.open(QIODevice::WriteOnly));
                const int id = shmget(ftok(QFile::encodeName(probe).constData(), 'Q'), 1, IPC_CREAT | IPC_EXCL | 0600);
                if (id >= 0) // else a segment of someone else holds that key
                    dead.append(id);
            }
            for (int i = 0; i < 4; ++i)
                QVERIFY(QFile::remove(systemTemp.filePath(QStringLiteral("probe%1").arg(i))));

            QSharedMemory lock;
            const bool locked = tryLockInstance(lock, instanceKeyFor(use(Executable + QString::number(attempt))));
            for (const int id : qAsConst(dead)) {
                if (segmentExists(id))
                    shmctl(id, IPC_RMID, nullptr);
                else
                    collided = true;
            }
            QVERIFY2(locked, qPrintable(lock.errorString()));
        }
        if (!collided)
            QSKIP("this file system did not give the freed inode numbers to the next files");
    }

private:
    QString use(const QString &executable)
    {
        used << executable;
        return executable;
    }

    QTemporaryDir systemTemp;
    QStringList used;
};

QTEST_GUILESS_MAIN(TestInstanceGuard)
#include "tst_instanceguard.moc"
