// The digests of many files on a pool of threads: in the order given, equal to Qt's own, the first unreadable
// file in order named whatever the threads' timing; and the pool's own promises.
#include "base/filedigest.h"
#include "base/parallelrun.h"
#include "support/testappfolder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

Q_DECLARE_METATYPE(EvpHash::Algorithm)
Q_DECLARE_METATYPE(UnreadableFile)

class TestFileDigest : public QObject
{
    Q_OBJECT

private slots:
    void digestsComeBackInOrder_data();
    void digestsComeBackInOrder();
    void firstUnreadableInOrderIsReported_data();
    void firstUnreadableInOrderIsReported();
    void runsEveryTaskOnce_data();
    void runsEveryTaskOnce();
    void reportsTheFirstFailureInOrderNotInTime();
    void startsNothingAfterAFailure();
};

void TestFileDigest::digestsComeBackInOrder_data()
{
    QTest::addColumn<EvpHash::Algorithm>("algorithm");
    QTest::addColumn<int>("threads");
    QTest::newRow("MD5, one thread") << EvpHash::Algorithm::Md5 << 1;
    QTest::newRow("MD5, five threads") << EvpHash::Algorithm::Md5 << 5;
    QTest::newRow("SHA-256, one thread") << EvpHash::Algorithm::Sha256 << 1;
    QTest::newRow("SHA-256, more threads than files") << EvpHash::Algorithm::Sha256 << 300;
}

void TestFileDigest::digestsComeBackInOrder()
{
    QFETCH(EvpHash::Algorithm, algorithm);
    QFETCH(int, threads);
    QTemporaryDir dir;
    // Sizes around the read sizes (64 KiB, 1 MiB) and none at all, in a shuffled order of sizes.
    const QVector<int> sizes{0, 1, 4096, 65535, 65536, 65537, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, 3 << 20};
    QStringList paths;
    QVector<QByteArray> contents;
    for (int i = 0; i < 120; ++i) {
        QByteArray content(sizes.at((i * 7) % sizes.size()), '\0');
        for (int j = 0; j < content.size(); ++j)
            content[j] = static_cast<char>(i + j * 13 + j / 4099);
        paths.append(dir.path() + QStringLiteral("/f%1.bin").arg(i));
        contents.append(content);
        QVERIFY(writeFile(paths.last(), content));
    }

    const FileDigests digests = digestFiles(paths, algorithm, UnreadableFile::Stops, threads);

    QCOMPARE(digests.firstFailure, -1);
    QCOMPARE(digests.files.size(), paths.size());
    const auto qtAlgorithm =
        algorithm == EvpHash::Algorithm::Md5 ? QCryptographicHash::Md5 : QCryptographicHash::Sha256;
    for (int i = 0; i < paths.size(); ++i) {
        QCOMPARE(digests.files.at(i).digest, QCryptographicHash::hash(contents.at(i), qtAlgorithm));
        QCOMPARE(digests.files.at(i).size, qint64(contents.at(i).size()));
        QVERIFY(digests.files.at(i).error.isEmpty());
    }
}

void TestFileDigest::firstUnreadableInOrderIsReported_data()
{
    QTest::addColumn<UnreadableFile>("unreadable");
    QTest::addColumn<int>("threads");
    QTest::newRow("stops, one thread") << UnreadableFile::Stops << 1;
    QTest::newRow("stops, eight threads") << UnreadableFile::Stops << 8;
    QTest::newRow("recorded, eight threads") << UnreadableFile::Recorded << 8;
}

void TestFileDigest::firstUnreadableInOrderIsReported()
{
    QFETCH(UnreadableFile, unreadable);
    QFETCH(int, threads);
    QTemporaryDir dir;
    QStringList paths;
    for (int i = 0; i < 300; ++i) {
        paths.append(dir.path() + QStringLiteral("/f%1").arg(i));
        QVERIFY(writeFile(paths.last(), QByteArray(i * 100, 'a')));
    }
    // A folder where a file is expected refuses the read for root too; so does a file that is gone.
    QVERIFY(QFile::remove(paths.at(250)));
    QVERIFY(QFile::remove(paths.at(97)));
    QVERIFY(QDir().mkpath(paths.at(97)));
    QVERIFY(QFile::remove(paths.at(98)));

    const FileDigests digests = digestFiles(paths, EvpHash::Algorithm::Md5, unreadable, threads);

    QCOMPARE(digests.firstFailure, 97);
    const FileDigest &failed = digests.files.at(97);
    QVERIFY(!failed.isRead());
    QVERIFY(!failed.error.isEmpty());
    QCOMPARE(cannotReadMessage(paths.at(97), failed),
             QStringLiteral("cannot read %1: %2").arg(paths.at(97), failed.error));
    for (int i = 0; i < 97; ++i)
        QVERIFY(digests.files.at(i).isRead());
    if (unreadable == UnreadableFile::Recorded) {
        QVERIFY(!digests.files.at(98).isRead());
        QVERIFY(!digests.files.at(250).isRead());
        QVERIFY(digests.files.at(299).isRead());
    }
}

void TestFileDigest::runsEveryTaskOnce_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("threads");
    QTest::newRow("nothing to do") << 0 << 4;
    QTest::newRow("one thread") << 500 << 1;
    QTest::newRow("no thread asked for") << 50 << 0;
    QTest::newRow("many threads") << 5000 << 16;
    QTest::newRow("more threads than tasks") << 3 << 64;
}

void TestFileDigest::runsEveryTaskOnce()
{
    QFETCH(int, count);
    QFETCH(int, threads);
    std::vector<std::atomic<int>> runs(static_cast<size_t>(count));

    const int failure = runInParallel(
        count,
        [&](int index) {
            ++runs[static_cast<size_t>(index)];
            return true;
        },
        threads);

    QCOMPARE(failure, -1);
    for (int i = 0; i < count; ++i)
        QCOMPARE(runs[static_cast<size_t>(i)].load(), 1);
}

void TestFileDigest::reportsTheFirstFailureInOrderNotInTime()
{
    constexpr int Count = 2000;
    std::vector<std::atomic<int>> runs(Count);
    std::mutex mutex;
    std::condition_variable changed;
    bool laterFailed = false;
    // Task 700 fails only after task 1200 has failed: the one reported is still 700.
    const int failure = runInParallel(
        Count,
        [&](int index) {
            ++runs[static_cast<size_t>(index)];
            std::unique_lock<std::mutex> lock(mutex);
            if (index == 1200) {
                laterFailed = true;
                changed.notify_all();
                return false;
            }
            if (index == 700) {
                changed.wait(lock, [&] { return laterFailed; });
                return false;
            }
            return true;
        },
        4);

    QCOMPARE(failure, 700);
    for (int i = 0; i <= 1200; ++i)
        QCOMPARE(runs[static_cast<size_t>(i)].load(), 1);
}

void TestFileDigest::startsNothingAfterAFailure()
{
    constexpr int Count = 100;
    std::vector<std::atomic<int>> runs(Count);

    const int failure = runInParallel(
        Count,
        [&](int index) {
            ++runs[static_cast<size_t>(index)];
            return index != 40;
        },
        1);

    QCOMPARE(failure, 40);
    for (int i = 0; i < Count; ++i)
        QCOMPARE(runs[static_cast<size_t>(i)].load(), i <= 40 ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestFileDigest)
#include "tst_filedigest.moc"
