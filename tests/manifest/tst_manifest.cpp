// The MD5 manifest: generating for a folder, reading lines into a map, comparing two maps.
#include "manifest/manifest.h"
#include "support/filetree.h"
#include "support/md5hex.h"
#include "support/testappfolder.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// An installation as it may stand: nested folders, names with spaces, marks and other scripts, empty files,
// files around the read sizes, a big file, and enough small ones that the threads' finishing order varies.
FileTree installationTree()
{
    // A key ending in a slash stands for a folder, any other key for a file with the given
    // content. Keys are relative to the root and carry no leading slash.
    FileTree tree;
    tree.insert(QStringLiteral("app.exe"), QByteArray(70000, 'x'));
    tree.insert(QStringLiteral("empty.dat"), QByteArray());
    tree.insert(QStringLiteral("plugins/platforms/empty.dll"), QByteArray());
    tree.insert(QStringLiteral("name with spaces.txt"), "spaces");
    tree.insert(QStringLiteral("-leading dash & #hash (1).ini"), "marks");
    tree.insert(QString::fromUtf8("资源/说明 文件.txt"), "cjk");
    tree.insert(QString::fromUtf8("Ünïcödé/ÄBC.bin"), "latin");
    tree.insert(QStringLiteral("UPPER/lower.TXT"), "case");
    tree.insert(QStringLiteral("empty folder/"), QByteArray());
    // The 17 extra bytes leave a short tail after the last full MiB. i * 31 repeats every 256
    // bytes, so i / 65536 shifts the pattern by one per 64 KiB; no two of the full 64 KiB blocks
    // are alike, and a block hashed twice or out of order changes the digest.
    QByteArray big(9 * 1024 * 1024 + 17, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 + i / 65536);
    tree.insert(QStringLiteral("data/big.bin"), big);
    // File i holds its own number repeated i * 37 times and goes to folder i % 7: i = 10 gives
    // data/d3/f10.bin with 740 bytes, i = 0 one more empty file. The uneven sizes make the work
    // per file differ.
    for (int i = 0; i < 400; ++i)
        tree.insert(QStringLiteral("data/d%1/f%2.bin").arg(i % 7).arg(i), QByteArray::number(i).repeated(i * 37));
    return tree;
}

// What the manifest of a tree must say, from Qt's own MD5.
Manifest expectedManifest(const FileTree &tree)
{
    Manifest manifest;
    // Folders get no entry, and manifest paths start with a slash where tree keys do not:
    // "app.exe" becomes "/app.exe".
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        if (!it.key().endsWith(QLatin1Char('/')))
            manifest.insert(QLatin1Char('/') + it.key(), md5Hex(it.value()));
    }
    return manifest;
}

// Digests of no bytes and of "hello", written out so that the tests using them do not depend on
// md5Hex. They are lower case, which matters because digests are compared with case.
const QString EmptyMd5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
const QString HelloMd5 = QStringLiteral("5d41402abc4b2a76b9719d911017c592");

} // namespace

// QtTest runs the private slots in the order declared. A slot ending in _data is not a test
// itself: it fills the table for the slot of the same name, which then runs once per row and picks
// up the values with QFETCH under the column names.
class TestManifest : public QObject
{
    Q_OBJECT

private slots:
    void generatesOneLinePerFileInPathOrder();
    void generatesNothingForEmptyFolder();
    void hashesLargeFileAcrossReadChunks();
    void ignoresEmptyFolderString();
    void leavesNoManifestWhenTargetIsUnwritable();
    void manyThreadsWriteTheOneThreadManifest_data();
    void manyThreadsWriteTheOneThreadManifest();
    void unreadableFileGetsTheEmptyDigest_data();
    void unreadableFileGetsTheEmptyDigest();
    void hashEveryFileNamesTheFirstUnreadableInOrder();
    void readsLines_data();
    void readsLines();
    void readsMissingFileAsEmpty();
    void compares_data();
    void compares();
};

void TestManifest::generatesOneLinePerFileInPathOrder()
{
    QTemporaryDir dir;
    const QString root = dir.path() + QLatin1Char('/');
    // Written before a.txt although it comes later in the manifest, so the expected order is not
    // simply the order of creation.
    QVERIFY(writeFile(root + QStringLiteral("sub/b.bin"), "hello"));
    QVERIFY(writeFile(root + QStringLiteral("a.txt"), QByteArray()));
    QVERIFY(writeFile(root + QStringLiteral(".hidden"), "not listed"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("empty/deeper")));

    generateManifest(root);

    // Written in text mode: CR LF on Windows.
#ifdef Q_OS_WIN
    const QString eol = QStringLiteral("\r\n");
#else
    const QString eol = QStringLiteral("\n");
#endif
    // The raw bytes are compared first, because reading back through readManifest alone would not
    // show a wrong line order or line ending. Neither the dot file nor the folders may appear, and
    // the empty a.txt gets a real digest.
    QCOMPARE(
        readFile(root + QStringLiteral("md5.txt")),
        (EmptyMd5 + QStringLiteral("\t/a.txt") + eol + HelloMd5 + QStringLiteral("\t/sub/b.bin") + eol).toLatin1());
    const Manifest expected{{QStringLiteral("/a.txt"), EmptyMd5}, {QStringLiteral("/sub/b.bin"), HelloMd5}};
    QCOMPARE(readManifest(root + QStringLiteral("md5.txt")), expected);
}

void TestManifest::generatesNothingForEmptyFolder()
{
    QTemporaryDir dir;
    const QString root = dir.path() + QLatin1Char('/');
    QVERIFY(QDir().mkpath(root + QStringLiteral("only/folders")));

    generateManifest(root);

    // A folder without files still gets a manifest, of zero bytes, so its existence is checked
    // apart from its content.
    QVERIFY(QFileInfo(root + QStringLiteral("md5.txt")).isFile());
    QCOMPARE(readFile(root + QStringLiteral("md5.txt")), QByteArray());
}

void TestManifest::hashesLargeFileAcrossReadChunks()
{
    QTemporaryDir dir;
    const QString root = dir.path() + QLatin1Char('/');
    // As i / 4096 shifts the pattern by one every 4 KiB, neighbouring blocks of that size differ.
    // The size is 17 bytes over 3 MiB, so reads in power-of-two chunks above 16 bytes end on a
    // partly filled one.
    QByteArray content(3 * 1024 * 1024 + 17, '\0');
    for (int i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 4096);
    QVERIFY(writeFile(root + QStringLiteral("big.bin"), content));

    generateManifest(root);

    const QString expected = md5Hex(content);
    QCOMPARE(readManifest(root + QStringLiteral("md5.txt")).value(QStringLiteral("/big.bin")), expected);
}

void TestManifest::ignoresEmptyFolderString()
{
    const QString before = QDir::currentPath();
    generateManifest(QString());
    // A relative path, so this looks in the current folder. The test needs a working directory
    // that holds no md5.txt beforehand.
    QVERIFY(!QFileInfo::exists(QStringLiteral("md5.txt")));
    QCOMPARE(QDir::currentPath(), before);
}

void TestManifest::leavesNoManifestWhenTargetIsUnwritable()
{
    QTemporaryDir dir;
    const QString root = dir.path() + QLatin1Char('/');
    QVERIFY(writeFile(root + QStringLiteral("a.txt"), "hello"));
    // A folder standing where the manifest belongs defeats the write, also for root.
    QVERIFY(QDir().mkpath(root + QStringLiteral("md5.txt")));

    generateManifest(root);

    QVERIFY(QFileInfo(root + QStringLiteral("md5.txt")).isDir());
    // Reading a path that is a folder gives an empty map, the same result as for a missing file.
    QVERIFY(readManifest(root + QStringLiteral("md5.txt")).isEmpty());
}

void TestManifest::manyThreadsWriteTheOneThreadManifest_data()
{
    QTest::addColumn<int>("threads");
    QTest::newRow("two") << 2;
    QTest::newRow("three") << 3;
    QTest::newRow("more than the cores") << 32;
    // This value depends on the machine and may repeat the count of an earlier row.
    QTest::newRow("the usable cores") << usableCoreCount();
}

void TestManifest::manyThreadsWriteTheOneThreadManifest()
{
    QFETCH(int, threads);
    QTemporaryDir dir;
    // The manifests to compare lie beside the tree, not in it.
    const QString root = dir.path() + QStringLiteral("/app/");
    const FileTree tree = installationTree();
    writeTree(root, tree);
    QStringList files;
    // The list is taken before generateManifest puts md5.txt into the same folder, so it covers
    // the tree alone.
    collectFiles(root, QString(), files);

    // The one-thread result is first checked against Qt's MD5 and then serves as the reference.
    // The others are compared with it as written files, byte for byte, so a line order that
    // depended on which thread finished first would fail.
    const Manifest oneThread = hashFiles(root, files, 1);
    QCOMPARE(oneThread, expectedManifest(tree));
    QVERIFY(writeManifest(dir.path() + QStringLiteral("/one-thread.txt"), oneThread));
    QVERIFY(writeManifest(dir.path() + QStringLiteral("/threads.txt"), hashFiles(root, files, threads)));
    generateManifest(root);

    const QByteArray expected = readFile(dir.path() + QStringLiteral("/one-thread.txt"));
    QCOMPARE(readFile(dir.path() + QStringLiteral("/threads.txt")), expected);
    QCOMPARE(readFile(root + QStringLiteral("md5.txt")), expected);
}

void TestManifest::unreadableFileGetsTheEmptyDigest_data()
{
    QTest::addColumn<int>("threads");
    // Four files are listed, so the row with 8 threads also covers more threads than files.
    QTest::newRow("one") << 1;
    QTest::newRow("many") << 8;
}

void TestManifest::unreadableFileGetsTheEmptyDigest()
{
    QFETCH(int, threads);
    QTemporaryDir dir;
    const QString root = dir.path() + QLatin1Char('/');
    QVERIFY(writeFile(root + QStringLiteral("a.txt"), "hello"));
    QVERIFY(writeFile(root + QStringLiteral("z.txt"), "hello"));
    // A folder where a file is listed, and a file gone since the listing: neither reads, also for root.
    QVERIFY(QDir().mkpath(root + QStringLiteral("folder.dll")));
    const QStringList files{QStringLiteral("/a.txt"), QStringLiteral("/folder.dll"), QStringLiteral("/gone.txt"),
                            QStringLiteral("/z.txt")};

    // An unreadable file keeps its entry with an empty string, which differs from EmptyMd5, the
    // digest of a readable file without content. The files before and after it are still hashed.
    const Manifest expected{{QStringLiteral("/a.txt"), HelloMd5},
                            {QStringLiteral("/folder.dll"), QString()},
                            {QStringLiteral("/gone.txt"), QString()},
                            {QStringLiteral("/z.txt"), HelloMd5}};
    QCOMPARE(hashFiles(root, files, threads), expected);
}

void TestManifest::hashEveryFileNamesTheFirstUnreadableInOrder()
{
    QTemporaryDir dir;
    QStringList files;
    for (int i = 0; i < 200; ++i) {
        // Padding to three digits, as in /f007.txt, makes the list order and the sorted order the
        // same.
        files.append(QStringLiteral("/f%1.txt").arg(i, 3, 10, QLatin1Char('0')));
        QVERIFY(writeFile(dir.path() + files.last(), QByteArray::number(i)));
    }
    // The later file is removed first. The error must still name f120, which stands before f150 in
    // the list.
    QVERIFY(QFile::remove(dir.path() + files.at(150)));
    QVERIFY(QFile::remove(dir.path() + files.at(120)));
    Manifest manifest;
    QString error;

    QVERIFY(!hashEveryFile(dir.path(), files, manifest, error));

    QVERIFY2(error.startsWith(QStringLiteral("cannot read ") + dir.path() + QStringLiteral("/f120.txt: ")),
             qPrintable(error));
    // One unreadable file leaves the whole manifest empty, unlike hashFiles, which keeps an entry
    // for each listed file.
    QVERIFY(manifest.isEmpty());

    QVERIFY(writeFile(dir.path() + files.at(120), "120"));
    QVERIFY(writeFile(dir.path() + files.at(150), "150"));
    // The same manifest and error objects are passed again, so the call must succeed with the
    // earlier message still in error; the return value tells the outcome.
    QVERIFY2(hashEveryFile(dir.path(), files, manifest, error), qPrintable(error));
    QCOMPARE(manifest.size(), files.size());
    QCOMPARE(manifest.value(files.at(150)), md5Hex("150"));
}

void TestManifest::readsLines_data()
{
    // Column types must be known to Qt's meta-type system, and the names must match those in
    // QFETCH.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<Manifest>("expected");

    QTest::newRow("two lines") << QByteArray("d1\t/a\nd2\t/sub/b\n")
                               << Manifest{{QStringLiteral("/a"), QStringLiteral("d1")},
                                           {QStringLiteral("/sub/b"), QStringLiteral("d2")}};
    QTest::newRow("crlf and no final newline")
        << QByteArray("d1\t/a\r\nd2\t/b")
        << Manifest{{QStringLiteral("/a"), QStringLiteral("d1")}, {QStringLiteral("/b"), QStringLiteral("d2")}};
    QTest::newRow("line without tab and empty lines skipped")
        << QByteArray("\nno tab here\n\nd1\t/a\n") << Manifest{{QStringLiteral("/a"), QStringLiteral("d1")}};
    // The tab comes first, so the digest is empty but the path is kept, the form hashFiles gives
    // an unreadable file.
    QTest::newRow("empty digest") << QByteArray("\t/x\n") << Manifest{{QStringLiteral("/x"), QString()}};
    QTest::newRow("extra fields ignored")
        << QByteArray("abc\t/x\textra\n") << Manifest{{QStringLiteral("/x"), QStringLiteral("abc")}};
    QTest::newRow("last line for a path wins")
        << QByteArray("d1\t/a\nd2\t/a\n") << Manifest{{QStringLiteral("/a"), QStringLiteral("d2")}};
    // Only the line ending is removed. Spaces around the tab belong to the digest and the path, so
    // " /a " is a different key from "/a".
    QTest::newRow("no trimming") << QByteArray(" d1 \t /a \n")
                                 << Manifest{{QStringLiteral(" /a "), QStringLiteral(" d1 ")}};
    QTest::newRow("empty file") << QByteArray() << Manifest{};
}

void TestManifest::readsLines()
{
    QFETCH(QByteArray, content);
    QFETCH(Manifest, expected);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/md5Tmp.txt");
    QVERIFY(writeFile(path, content));
    QCOMPARE(readManifest(path), expected);
}

void TestManifest::readsMissingFileAsEmpty()
{
    QTemporaryDir dir;
    QVERIFY(readManifest(dir.path() + QStringLiteral("/missing.txt")).isEmpty());
}

// The result holds the server's entries whose path is missing locally or whose digest differs. In
// the first row /a matches and drops out, /c is only local and is left out, and /b remains with
// d2.
void TestManifest::compares_data()
{
    QTest::addColumn<Manifest>("local");
    QTest::addColumn<Manifest>("server");
    QTest::addColumn<Manifest>("expected");

    const QString a = QStringLiteral("/a");
    const QString b = QStringLiteral("/b");
    const QString c = QStringLiteral("/c");
    QTest::newRow("new and unchanged, local-only ignored")
        << Manifest{{a, QStringLiteral("d1")}, {c, QStringLiteral("d3")}}
        << Manifest{{a, QStringLiteral("d1")}, {b, QStringLiteral("d2")}} << Manifest{{b, QStringLiteral("d2")}};
    QTest::newRow("changed digest takes the server's")
        << Manifest{{a, QStringLiteral("d1")}} << Manifest{{a, QStringLiteral("d9")}}
        << Manifest{{a, QStringLiteral("d9")}};
    // Digests are compared as plain text, so the same value in upper case counts as changed.
    QTest::newRow("digest case differs") << Manifest{{a, HelloMd5}} << Manifest{{a, HelloMd5.toUpper()}}
                                         << Manifest{{a, HelloMd5.toUpper()}};
    QTest::newRow("path case differs") << Manifest{{QStringLiteral("/A"), QStringLiteral("d1")}}
                                       << Manifest{{a, QStringLiteral("d1")}} << Manifest{{a, QStringLiteral("d1")}};
    // An empty local map is also what readManifest gives for a missing file; each server entry is
    // then returned.
    QTest::newRow("no local manifest") << Manifest{} << Manifest{{a, QStringLiteral("d1")}, {b, QStringLiteral("d2")}}
                                       << Manifest{{a, QStringLiteral("d1")}, {b, QStringLiteral("d2")}};
    QTest::newRow("empty server manifest") << Manifest{{a, QStringLiteral("d1")}} << Manifest{} << Manifest{};
    QTest::newRow("all equal") << Manifest{{a, QStringLiteral("d1")}} << Manifest{{a, QStringLiteral("d1")}}
                               << Manifest{};
}

void TestManifest::compares()
{
    QFETCH(Manifest, local);
    QFETCH(Manifest, server);
    QFETCH(Manifest, expected);
    // The order of the arguments matters: swapped, the first row would give /c instead of /b.
    QCOMPARE(compareManifests(local, server), expected);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include must follow
// because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
