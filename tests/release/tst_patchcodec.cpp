// zstd patches: a patch yields its target from its base; what is no sound patch of that base never passes for
// the target (the decoder refuses bytes after its end, a window beyond the sizes, a cut or foreign stream; another
// base or a changed byte is left to the digests, which every result meets), and a result that outgrows its room
// is refused before a byte beyond it is written.
#include "release/patchcodec.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator(seed).fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

const QByteArray Base = noise(1 << 20, 1);

QByteArray target()
{
    QByteArray bytes = Base;
    for (int at = 0; at < bytes.size(); at += 100000)
        bytes.replace(at, 100, noise(100, static_cast<quint32>(at)));
    return bytes;
}

struct Decoded
{
    bool ok = false;
    bool complete = false;
    bool outgrew = false;
    QByteArray output;
    QString error;
};

// Decoded into a room of roomSize, fed in small pieces as a transfer brings it.
Decoded decode(const QByteArray &base, qint64 roomSize, const QByteArray &patch)
{
    // Guard bytes after the room show a write beyond it.
    const QByteArray guard(4096, '\x77');
    QByteArray room = QByteArray(static_cast<int>(roomSize), '\0') + guard;
    PatchDecoder decoder(base.constData(), base.size(), room.data(), roomSize);
    Decoded result;
    result.ok = true;
    for (int at = 0; at < patch.size() && result.ok; at += 1000)
        result.ok = decoder.feed(patch.constData() + at, std::min(1000, patch.size() - at));
    result.complete = decoder.isComplete();
    result.outgrew = decoder.outgrewRoom();
    result.error = decoder.error();
    result.output = room.left(static_cast<int>(decoder.decodedBytes()));
    if (room.mid(static_cast<int>(roomSize)) != guard)
        result.error = QStringLiteral("written beyond the room");
    return result;
}

} // namespace

class TestPatchCodec : public QObject
{
    Q_OBJECT

private slots:
    void patchYieldsTarget();
    void refusals_data();
    void refusals();
    void resultOutgrowingItsRoomIsRefused();
};

void TestPatchCodec::patchYieldsTarget()
{
    QByteArray patch;
    QString error;
    QVERIFY2(patches::makePatch(Base, target(), patch, error), qPrintable(error));
    // A thousandth of the file changed: the patch is a small part of it.
    QVERIFY2(patch.size() < target().size() / 50, qPrintable(QString::number(patch.size())));
    const Decoded decoded = decode(Base, target().size(), patch);
    QVERIFY2(decoded.ok && decoded.error.isEmpty(), qPrintable(decoded.error));
    QVERIFY(decoded.complete);
    QVERIFY(decoded.output == target());
}

void TestPatchCodec::refusals_data()
{
    QTest::addColumn<QByteArray>("base");
    QTest::addColumn<qint64>("targetSize");
    QTest::addColumn<QByteArray>("patch");
    QTest::addColumn<bool>("refused"); // by the decoder itself

    QByteArray patch;
    QString error;
    QVERIFY(patches::makePatch(Base, target(), patch, error));
    QByteArray corrupt = patch;
    corrupt.replace(corrupt.size() / 2, 32, QByteArray(32, '\x5a'));
    QByteArray large;
    QVERIFY(patches::makePatch(Base, target() + noise(4 << 20, 9), large, error));

    QTest::newRow("another base") << noise(1 << 20, 2) << qint64(target().size()) << patch << false;
    QTest::newRow("corrupt") << Base << qint64(target().size()) << corrupt << false;
    QTest::newRow("cut short") << Base << qint64(target().size()) << patch.left(patch.size() - 10) << false;
    QTest::newRow("bytes after its end") << Base << qint64(target().size()) << patch + patch << true;
    QTest::newRow("made for a larger target") << Base << qint64(target().size()) << large << true;
    QTest::newRow("no patch at all") << Base << qint64(target().size()) << noise(5000, 3) << true;
}

void TestPatchCodec::refusals()
{
    QFETCH(QByteArray, base);
    QFETCH(qint64, targetSize);
    QFETCH(QByteArray, patch);
    QFETCH(bool, refused);

    const Decoded decoded = decode(base, targetSize, patch);
    QVERIFY(!(decoded.ok && decoded.complete && decoded.output == target()));
    QVERIFY(decoded.error != QStringLiteral("written beyond the room"));
    if (refused) {
        QVERIFY(!decoded.ok);
        QVERIFY(!decoded.error.isEmpty());
    }
}

void TestPatchCodec::resultOutgrowingItsRoomIsRefused()
{
    QByteArray patch;
    QString error;
    QVERIFY(patches::makePatch(Base, target(), patch, error));
    const qint64 room = target().size() - 1000;
    const Decoded decoded = decode(Base, room, patch);
    QVERIFY(!decoded.ok);
    QVERIFY2(decoded.outgrew, qPrintable(decoded.error));
    QVERIFY(decoded.output.size() <= room);
    QVERIFY(target().startsWith(decoded.output));
}

QTEST_GUILESS_MAIN(TestPatchCodec)
#include "tst_patchcodec.moc"
