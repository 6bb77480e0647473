// The worker-thread MD5: same digest as hashing in one piece, whatever the chunking, and reset between files.
#include "http/backgrounddigest.h"

#include <QtTest>

class TestBackgroundDigest : public QObject
{
    Q_OBJECT

private slots:
    void matchesWholeHash_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("chunk");
        QTest::newRow("empty") << 0 << 1;
        QTest::newRow("one byte chunks") << 1000 << 1;
        QTest::newRow("odd chunks") << 100000 << 4093;
        // More than the pending limit in one go makes the producer wait for the worker.
        QTest::newRow("past the pending limit") << 40 * 1024 * 1024 << 4 * 1024 * 1024;
    }

    void matchesWholeHash()
    {
        QFETCH(int, size);
        QFETCH(int, chunk);
        QByteArray data(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * 131) ^ (i >> 7));
        BackgroundDigest digest;
        for (int offset = 0; offset < size; offset += chunk)
            digest.addData(data.mid(offset, chunk));
        QCOMPARE(digest.result(), QCryptographicHash::hash(data, QCryptographicHash::Md5));
    }

    void resetStartsAfresh()
    {
        BackgroundDigest digest;
        digest.addData(QByteArray(3 * 1024 * 1024, 'x'));
        digest.reset();
        digest.addData("abc");
        QCOMPARE(digest.result().toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
        digest.reset();
        QCOMPARE(digest.result().toHex(), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
    }
};

QTEST_GUILESS_MAIN(TestBackgroundDigest)
#include "tst_backgrounddigest.moc"
