// The instance lock between real processes: this test program started again in a holder role takes the lock
// of a key and keeps it until its standard input closes (or it is killed). The lock files go to a temporary
// folder of the test's own (TMPDIR), which the holders inherit.
#include "base/instanceguard.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const HoldRole = "--hold";
const char *const WithChild = "--with-child";
const char *const LingerRole = "--linger";

// The holder role: prints "held" or "refused"; with a child, starts a program that outlives it and prints
// "child <pid>"; then keeps the lock until its standard input closes.
int holdLock(const QString &key, bool withChild)
{
    InstanceLock lock;
    if (!tryLockInstance(lock, key)) {
        std::puts("refused");
        return 1;
    }
    std::puts("held");
    if (withChild) {
        // Started the way update.exe starts the host program.
        QProcess child;
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QString::fromLatin1(LingerRole)});
        child.setStandardInputFile(QProcess::nullDevice());
        child.setStandardOutputFile(QProcess::nullDevice());
        child.setStandardErrorFile(QProcess::nullDevice());
        qint64 pid = 0;
        if (!child.startDetached(&pid))
            return 2;
        std::printf("child %lld\n", static_cast<long long>(pid));
    }
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
}

// A program started by a holder: it does nothing until it is killed, and ends by itself after two minutes
// should a failed test leave it behind.
int linger()
{
    ::alarm(120);
    for (;;)
        ::pause();
}

class Holder
{
public:
    explicit Holder(const QString &key, bool withChild = false)
    {
        QStringList arguments{QString::fromLatin1(HoldRole), key};
        if (withChild)
            arguments << QString::fromLatin1(WithChild);
        process.start(QCoreApplication::applicationFilePath(), arguments);
    }
    ~Holder()
    {
        process.kill();
        process.waitForFinished();
    }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    // The next line the holder prints, without its line end; empty when it ends first.
    QByteArray nextLine()
    {
        while (!process.canReadLine() && process.waitForReadyRead(30000)) {
        }
        return process.readLine().trimmed();
    }
    // Closes its standard input: it lets go of the lock and ends normally.
    bool endNormally()
    {
        process.closeWriteChannel();
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }
    bool killHard()
    {
        process.kill(); // SIGKILL: nothing of the holder runs any more
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::CrashExit;
    }
    int exitCode()
    {
        process.waitForFinished(30000);
        return process.exitCode();
    }

private:
    QProcess process;
};

struct stat statOf(const QString &path)
{
    struct stat info
    {
    };
    ::stat(QFile::encodeName(path).constData(), &info);
    return info;
}

// Creates files in folder until two have inodes with the same low 16 bits (ftok() keeps only those and 8 bits
// of the device); within 65537 files two must. Renames them to first and second.
bool placeOnCollidingInodes(const QString &folder, const QString &first, const QString &second)
{
    QDir scratch(folder + QStringLiteral("/collide"));
    if (!scratch.mkpath(QStringLiteral(".")))
        return false;
    std::map<unsigned, QString> byLowBits;
    bool placed = false;
    for (int i = 0; i <= 0xffff + 1 && !placed; ++i) {
        const QString name = scratch.filePath(QString::number(i));
        const int descriptor = ::open(QFile::encodeName(name).constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (descriptor < 0)
            return false;
        ::close(descriptor);
        const unsigned lowBits = statOf(name).st_ino & 0xffff;
        const auto earlier = byLowBits.find(lowBits);
        if (earlier == byLowBits.end()) {
            byLowBits.emplace(lowBits, name);
            continue;
        }
        placed = QFile::rename(earlier->second, first) && QFile::rename(name, second);
    }
    scratch.removeRecursively();
    return placed;
}

bool isRunning(qint64 pid)
{
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

} // namespace

class TestInstanceGuard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(temporary.isValid());
        qputenv("TMPDIR", QFile::encodeName(temporary.path()));
        QCOMPARE(QFileInfo(QDir::tempPath()).canonicalFilePath(), QFileInfo(temporary.path()).canonicalFilePath());
    }

    void secondProcessIsRefusedWhileTheFirstRuns()
    {
        const QString key = instanceKeyFor(QStringLiteral("/opt/app/update.exe"));
        Holder first(key);
        QCOMPARE(first.nextLine(), QByteArray("held"));
        Holder second(key);
        QCOMPARE(second.nextLine(), QByteArray("refused"));
        QCOMPARE(second.exitCode(), 1);

        QVERIFY(first.endNormally());
        // A normal end takes the lock file away with the lock.
        QVERIFY(!QFileInfo::exists(instanceLockFile(key)));
        Holder third(key);
        QCOMPARE(third.nextLine(), QByteArray("held"));
    }

    void killedHolderLeavesTheLockFree()
    {
        const QString key = instanceKeyFor(QStringLiteral("/opt/killed/update.exe"));
        Holder first(key);
        QCOMPARE(first.nextLine(), QByteArray("held"));
        QVERIFY(first.killHard());
        // Its lock file stays behind, unlocked: the next process takes it over.
        QVERIFY(QFileInfo::exists(instanceLockFile(key)));
        Holder next(key);
        QCOMPARE(next.nextLine(), QByteArray("held"));
        QVERIFY(next.endNormally());
        QVERIFY(!QFileInfo::exists(instanceLockFile(key)));
    }

    // ftok() would give both lock files one System V key.
    void keysWithCollidingFtokKeysDoNotBlockEachOther()
    {
        const QString firstKey = instanceKeyFor(QStringLiteral("/opt/first/update.exe"));
        const QString secondKey = instanceKeyFor(QStringLiteral("/opt/second/update.exe"));
        const QString firstFile = instanceLockFile(firstKey), secondFile = instanceLockFile(secondKey);
        QVERIFY(placeOnCollidingInodes(temporary.path(), firstFile, secondFile));
        const key_t ipcKey = ::ftok(QFile::encodeName(firstFile).constData(), 'Q');
        QVERIFY(ipcKey != -1);
        QCOMPARE(::ftok(QFile::encodeName(secondFile).constData(), 'Q'), ipcKey);
        const ino_t firstInode = statOf(firstFile).st_ino, secondInode = statOf(secondFile).st_ino;

        Holder first(firstKey);
        QCOMPARE(first.nextLine(), QByteArray("held"));
        Holder second(secondKey);
        QCOMPARE(second.nextLine(), QByteArray("held"));
        // Both locks sit on the colliding files themselves.
        QCOMPARE(statOf(firstFile).st_ino, firstInode);
        QCOMPARE(statOf(secondFile).st_ino, secondInode);
    }

    void programStartedByTheHolderDoesNotKeepTheLock()
    {
        const QString key = instanceKeyFor(QStringLiteral("/opt/host/update.exe"));
        Holder first(key, true);
        QCOMPARE(first.nextLine(), QByteArray("held"));
        const QByteArray childLine = first.nextLine();
        QVERIFY2(childLine.startsWith("child "), childLine.constData());
        const qint64 child = childLine.mid(6).toLongLong();
        QVERIFY(first.killHard());

        QVERIFY(isRunning(child));
        Holder next(key);
        const QByteArray answer = next.nextLine();
        ::kill(static_cast<pid_t>(child), SIGKILL);
        QCOMPARE(answer, QByteArray("held"));
    }

    void keysInOneProcess_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("blocks");
        const QString exe = QStringLiteral("/opt/app/update.exe");
        QTest::newRow("same executable") << exe << exe << true;
        QTest::newRow("copy in another folder") << exe << QStringLiteral("/opt/app2/update.exe") << false;
        QTest::newRow("differs in case only") << exe << QStringLiteral("/opt/App/update.exe") << false;
        QTest::newRow("folder of the other") << QStringLiteral("/opt/app") << exe << false;
        const QString deep =
            QStringLiteral("/opt/") + QStringLiteral("很长的文件夹名/").repeated(200) + QStringLiteral("update.exe");
        QTest::newRow("path longer than a file name may be") << deep << deep << true;
    }

    // Separate locks of one process shut each other out too, like those of two processes.
    void keysInOneProcess()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, blocks);
        InstanceLock held, other;
        QVERIFY(tryLockInstance(held, instanceKeyFor(first)));
        bool heldElsewhere = false;
        QCOMPARE(tryLockInstance(other, instanceKeyFor(second), &heldElsewhere), !blocks);
        QCOMPARE(heldElsewhere, blocks);
        QCOMPARE(other.isHeld(), !blocks);
        held.release();
        QVERIFY(!held.isHeld());
        QVERIFY(tryLockInstance(other, instanceKeyFor(second)));
    }

private:
    QTemporaryDir temporary;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() >= 3 && arguments.at(1) == QLatin1String(HoldRole))
        return holdLock(arguments.at(2), arguments.contains(QLatin1String(WithChild)));
    if (arguments.size() >= 2 && arguments.at(1) == QLatin1String(LingerRole))
        return linger();
    TestInstanceGuard test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_instanceguard.moc"
