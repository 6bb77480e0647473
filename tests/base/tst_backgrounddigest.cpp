// The worker-thread digest: the same digest as hashing in one piece, whatever the pieces, whatever the hash, even
// when the caller reuses a borrowed buffer at once; and afresh after a reset or a result.
#include "base/backgrounddigest.h"
#include "base/evphash.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// Fills size bytes with a fixed sequence, so two calls with the same size agree. The shifted term
// changes every 128 bytes and keeps neighbouring 256-byte stretches apart: byte 0 is 0, byte 256
// is 0 ^ 2 = 2. Short pieces fed in the wrong order thus show up in the digest.
QByteArray pattern(int size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131) ^ (i >> 7));
    return data;
}

// A hash of its own, to show that the worker feeds whatever it is given: the byte count and the first bytes.
class CountingHash : public StreamHash
{
public:
    void reset() override { seen.clear(); }
    void addData(const QByteArray &data) override { seen += data; }
    QByteArray result() override
    {
        // Built before the clear below, since both parts read seen. The count shows lost or
        // doubled bytes, the first eight bytes show that the start is right.
        const QByteArray digest = QByteArray::number(seen.size()) + ':' + seen.left(8);
        seen.clear();
        return digest;
    }

private:
    QByteArray seen;
};

} // namespace

class TestBackgroundDigest : public QObject
{
    Q_OBJECT

    // How the test hands its bytes over.
    static constexpr int Owned = 0, Borrowed = 1, Lasting = 2;

private slots:
    void matchesWholeHash_data()
    {
        QTest::addColumn<int>("algorithm");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("piece"); // 0: pieces of random sizes up to 70,000 bytes
        QTest::addColumn<int>("bytes"); // Owned, Borrowed or Lasting
        const int md5 = QCryptographicHash::Md5;
        const int sha256 = QCryptographicHash::Sha256;
        QTest::newRow("md5 empty") << md5 << 0 << 1 << Owned;
        QTest::newRow("md5 one byte pieces") << md5 << 1000 << 1 << Owned;
        QTest::newRow("md5 odd pieces") << md5 << 100000 << 4093 << Owned;
        QTest::newRow("md5 random pieces") << md5 << 3000000 << 0 << Owned;
        // More than the pending limit in one go makes the producer wait for the worker.
        QTest::newRow("md5 past the pending limit") << md5 << 40 * 1024 * 1024 << 4 * 1024 * 1024 << Owned;
        QTest::newRow("sha256 one piece") << sha256 << 65536 << 65536 << Owned;
        QTest::newRow("sha256 random pieces") << sha256 << 3000000 << 0 << Owned;
        // The TCP client hands blocks that still lie in its receive buffer, which it overwrites at once.
        QTest::newRow("sha256 borrowed pieces") << sha256 << 3000000 << 65536 << Borrowed;
        QTest::newRow("sha256 borrowed random pieces") << sha256 << 3000000 << 0 << Borrowed;
        // A mapped file's bytes stay until the result: hashed where they lie.
        QTest::newRow("md5 lasting pieces") << md5 << 3000000 << 65536 << Lasting;
        QTest::newRow("md5 lasting, past the pending limit") << md5 << 40 * 1024 * 1024 << 1024 * 1024 << Lasting;
    }

    void matchesWholeHash()
    {
        QFETCH(int, algorithm);
        QFETCH(int, size);
        QFETCH(int, piece);
        QFETCH(int, bytes);
        const auto kind = static_cast<QCryptographicHash::Algorithm>(algorithm);
        const QByteArray data = pattern(size);
        QRandomGenerator random(size);
        QByteArray buffer(70000, Qt::Uninitialized);
        BackgroundDigest digest(kind);
        for (int offset = 0; offset < size;) {
            const int length = std::min(size - offset, piece ? piece : random.bounded(1, 70000));
            if (bytes == Borrowed) {
                memcpy(buffer.data(), data.constData() + offset, length);
                digest.addData(QByteArray::fromRawData(buffer.constData(), length));
                buffer.fill('\xee');
            } else if (bytes == Lasting) {
                digest.addLasting(data.constData() + offset, length);
            } else {
                digest.addData(data.mid(offset, length));
            }
            offset += length;
        }
        QCOMPARE(digest.result(), QCryptographicHash::hash(data, kind));
    }

    void resetStartsAfresh()
    {
        BackgroundDigest digest(QCryptographicHash::Md5);
        // Large enough that the worker may still be hashing it when reset() comes; none of it may
        // reach the digest of "abc" below.
        digest.addData(QByteArray(3 * 1024 * 1024, 'x'));
        digest.reset();
        digest.addData("abc");
        QCOMPARE(digest.result().toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
        digest.reset();
        QCOMPARE(digest.result().toHex(), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
    }

    void resultStartsAfresh()
    {
        BackgroundDigest digest(QCryptographicHash::Md5);
        digest.addData("abc");
        QCOMPARE(digest.result().toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
        // Were anything left of the first round, this would give the digest of "abcabc".
        digest.addData("abc");
        QCOMPARE(digest.result().toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    }

    // libcrypto's MD5, alone and on the worker, against the values of RFC 1321 and Qt's MD5 of larger data.
    void md5MatchesKnownValues_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("piece");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty") << QByteArray() << 1 << QByteArray("d41d8cd98f00b204e9800998ecf8427e");
        QTest::newRow("a") << QByteArray("a") << 1 << QByteArray("0cc175b9c0f1b6a831c399e269772661");
        QTest::newRow("abc") << QByteArray("abc") << 2 << QByteArray("900150983cd24fb0d6963f7d28e17f72");
        QTest::newRow("message digest") << QByteArray("message digest") << 5
                                        << QByteArray("f96b697d7cb7938d525a2f31aaf161d0");
        QTest::newRow("alphabet") << QByteArray("abcdefghijklmnopqrstuvwxyz") << 26
                                  << QByteArray("c3fcd3d76192e4007dfb496cca67e13b");
        // 80 bytes run past one 64-byte block, and pieces of 7 straddle its end: eleven full ones,
        // then 3 bytes.
        QTest::newRow("80 digits") << QByteArray("1234567890").repeated(8) << 7
                                   << QByteArray("57edf4a22be3c955ac49da2e2107b67a");
        const QByteArray big = pattern(3000000);
        QTest::newRow("3 MB odd pieces") << big << 4093
                                         << QCryptographicHash::hash(big, QCryptographicHash::Md5).toHex();
        const QByteArray large = pattern(20 * 1024 * 1024);
        QTest::newRow("past the pending limit")
            << large << 4 * 1024 * 1024 << QCryptographicHash::hash(large, QCryptographicHash::Md5).toHex();
    }

    void md5MatchesKnownValues()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, piece);
        QFETCH(QByteArray, expected);
        // Both get the same pieces, so when only the second comparison fails, the cause lies in
        // the worker path and not in Md5.
        Md5 direct;
        BackgroundDigest digest(std::make_unique<Md5>());
        for (int offset = 0; offset < data.size(); offset += piece) {
            // The pointer overload needs the exact length, while mid() stops at the end by itself:
            // the last piece of "message digest" is min(5, 14 - 10) = 4 bytes.
            direct.addData(data.constData() + offset, std::min(piece, data.size() - offset));
            digest.addData(data.mid(offset, piece));
        }
        QCOMPARE(direct.result().toHex(), expected);
        QCOMPARE(digest.result().toHex(), expected);
        // Both start afresh after a result.
        direct.addData("abc");
        QCOMPARE(direct.result().toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
        digest.addData("abc");
        QCOMPARE(digest.result().toHex(), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    }

    void feedsAnyStreamHash()
    {
        BackgroundDigest digest(std::make_unique<CountingHash>());
        const QByteArray data = pattern(200000);
        for (int offset = 0; offset < data.size(); offset += 777)
            digest.addData(data.mid(offset, 777));
        // The first pattern byte is 0. QByteArray compares by length, so the bytes after it count
        // too.
        QCOMPARE(digest.result(), QByteArray("200000:") + data.left(8));
    }
};

QTEST_GUILESS_MAIN(TestBackgroundDigest)
#include "tst_backgrounddigest.moc"
