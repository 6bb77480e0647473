// The patch list's text: what the writer writes reads back the same, and the parser refuses every other text.
#include "release/patchlist.h"

#include <QtTest>

namespace {

// Sends three entries through writeList and parseList, then gives the parser texts that each
// change one thing about the same model line, so that a refusal can be traced to that change. The
// last test ties an entry to the place of its patch file. Entries built here differ only in path
// and slot, the two keys the list is sorted by.
PatchEntry entry(const QString &path, int slot)
{
    PatchEntry e;
    e.slot = slot;
    e.path = path;
    // The three sizes differ from one another, as do the two SHA-256 values, so a parser that
    // swaps fields is caught.
    e.baseSize = 31000;
    e.baseSha256 = QByteArray(32, '\x01');
    e.patchSize = 120;
    e.patchSha256 = QByteArray(32, '\x02');
    e.targetSize = 30000;
    e.targetMd5 = QStringLiteral("0123456789abcdef0123456789abcdef");
    return e;
}

// 64 hex digits, the text form of the 32 raw bytes an entry holds.
const QByteArray Sha1 = QByteArray(64, '1');
const QByteArray Sha2 = QByteArray(64, '2');
const QByteArray Md5 = "0123456789abcdef0123456789abcdef";

// Adds the header and the final line break. The fields may contain a line break themselves, which
// puts two entries under one header.
QByteArray line(const QByteArray &fields)
{
    return "update-patches 1\n" + fields + '\n';
}

} // namespace

class TestPatchList : public QObject
{
    Q_OBJECT

private slots:
    void writtenListReadsBack();
    void refusedTexts_data();
    void refusedTexts();
    void patchPathLiesBelowThePatchFolder();
};

void TestPatchList::writtenListReadsBack()
{
    // Written in any order, read back sorted by path and slot; a path may hold spaces.
    const QVector<PatchEntry> written{entry(QStringLiteral("bin/z.dll"), 1), entry(QStringLiteral("a b/c.dll"), 2),
                                      entry(QStringLiteral("a b/c.dll"), 1)};
    QVector<PatchEntry> read;
    QString error;
    QVERIFY2(patches::parseList(patches::writeList(written), read, error), qPrintable(error));
    QCOMPARE(read.size(), 3);
    QCOMPARE(read.at(0).path, QStringLiteral("a b/c.dll"));
    QCOMPARE(read.at(0).slot, 1);
    QCOMPARE(read.at(1).slot, 2);
    QCOMPARE(read.at(2).path, QStringLiteral("bin/z.dll"));
    // The first entry written is the last one read, hence the differing indices from here on.
    QCOMPARE(read.at(2).baseSize, qint64(31000));
    QCOMPARE(read.at(2).baseSha256, written.at(0).baseSha256);
    QCOMPARE(read.at(2).patchSha256, written.at(0).patchSha256);
    QCOMPARE(read.at(2).patchSize, qint64(120));
    QCOMPARE(read.at(2).targetSize, qint64(30000));
    QCOMPARE(read.at(2).targetMd5, written.at(0).targetMd5);
}

void TestPatchList::refusedTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    // Rows below cut this text by position: 5 is the end of the keyword, 7 the end of the slot, 78
    // the end of the first digest (14 + 64). A change to its beginning shifts them all.
    QByteArray good = "patch 1 31000 " + Sha1 + " 120 " + Sha2 + " 30000 " + Md5 + " bin/a.dll";
    QTest::newRow("other header") << ("update-patches 2\n" + good + '\n');
    QTest::newRow("no final line break") << line(good).chopped(1);
    QTest::newRow("CR") << line(good + '\r');
    QTest::newRow("other keyword") << line("file" + good.mid(5));
    QTest::newRow("slot 0") << line("patch 0" + good.mid(7));
    QTest::newRow("slot 100") << line("patch 100" + good.mid(7));
    // toUpper leaves a row of ones as it is; the replacement makes it 64 times A, right in length
    // and valid as hex, wrong only in case.
    QTest::newRow("uppercase digest") << line("patch 1 31000 " + Sha1.toUpper().replace('1', 'A') + good.mid(78));
    QTest::newRow("short digest") << line("patch 1 31000 " + Sha1.left(62) + good.mid(78));
    // 0120 has the same value as 120 but is refused, so a size has one spelling only.
    QTest::newRow("leading zero") << line("patch 1 31000 " + Sha1 + " 0120 " + Sha2 + " 30000 " + Md5 + " bin/a.dll");
    QTest::newRow("negative size") << line("patch 1 31000 " + Sha1 + " -120 " + Sha2 + " 30000 " + Md5 + " bin/a.dll");
    QTest::newRow("no path") << line("patch 1 31000 " + Sha1 + " 120 " + Sha2 + " 30000 " + Md5);
    // Replaced in a copy, because replace changes the array in place and later rows still need the
    // model line.
    QTest::newRow("path leaves the folder") << line(QByteArray(good).replace("bin/a.dll", "../a.dll"));
    QTest::newRow("absolute path") << line(QByteArray(good).replace("bin/a.dll", "/etc/a.dll"));
    QTest::newRow("backslash") << line(QByteArray(good).replace("bin/a.dll", "bin\\a.dll"));
    QTest::newRow("the tool's own file") << line(QByteArray(good).replace("bin/a.dll", "update/release.txt"));
    QTest::newRow("twice") << line(good + '\n' + good);
    // z.dll comes before bin/a.dll: the parser refuses a wrong order and does not sort.
    QTest::newRow("unsorted") << line(QByteArray(good).replace("bin/a.dll", "z.dll") + '\n' + good);
}

void TestPatchList::refusedTexts()
{
    QFETCH(QByteArray, text);
    QVector<PatchEntry> read;
    QString error;
    QVERIFY(!patches::parseList(text, read, error));
    QVERIFY(!error.isEmpty());
    // In the row "twice" the first line is sound, yet nothing of it may remain after the refusal.
    QVERIFY(read.isEmpty());
}

void TestPatchList::patchPathLiesBelowThePatchFolder()
{
    QCOMPARE(entry(QStringLiteral("bin/a.dll"), 2).patchPath(), QStringLiteral("update/patches/2/bin/a.dll.zst"));
    QVERIFY(patches::isPatchFile(entry(QStringLiteral("bin/a.dll"), 2).patchPath()));
    QVERIFY(patches::isPatchFile(patches::ListPath));
    QVERIFY(patches::isPatchFile(patches::SignaturePath));
    // Lying in the update folder is not enough to count as a patch file.
    QVERIFY(!patches::isPatchFile(QStringLiteral("update/release.txt")));
}

QTEST_GUILESS_MAIN(TestPatchList)
#include "tst_patchlist.moc"
