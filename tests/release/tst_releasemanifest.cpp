// The signed release manifest's text: what the writer writes reads back, and the parser refuses every
// other text; the description of a release folder.
#include "release/releasemanifest.h"
#include "release/signing.h"

#include "support/filetree.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Sixty-four hex digits, the length of a SHA-256 in the text; fromHex() turns them into the 32
// bytes a ReleaseFile holds.
const QByteArray DigestA = QByteArray(64, 'a');
const QByteArray Head = "update-release 1\nversion 2.0.0\ntype 1\nsigned 2026-12-18T21:00:00Z\n";

QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
}

ReleaseManifest sample()
{
    ReleaseManifest manifest;
    manifest.version = QStringLiteral("2.0.0");
    manifest.projectType = 3;
    manifest.signedAt = utc("2026-12-18T21:00:00Z");
    // Not in path order, and with an empty file, a space and non-ASCII letters. Each digest is
    // filled with a different byte, so a lookup that returns the wrong entry shows.
    manifest.files = {{QStringLiteral("readme.txt"), 12, QByteArray(32, '\x01')},
                      {QStringLiteral("bin/core.dll"), 0, QByteArray(32, '\x02')},
                      {QStringLiteral("插件/a b.dll"), 7, QByteArray(32, '\x03')}};
    return manifest;
}

} // namespace

class TestReleaseManifest : public QObject
{
    Q_OBJECT

private slots:
    void writtenTextReadsBack_data();
    void writtenTextReadsBack();
    void writtenTextIsExact();
    void malformedIsRefused_data();
    void malformedIsRefused();
    void listablePaths_data();
    void listablePaths();
    void folderDescriptionLeavesOutWorkFiles();
    void folderDescriptionListsWhatTheServersHandOut();
};

void TestReleaseManifest::writtenTextReadsBack_data()
{
    QTest::addColumn<bool>("expires");
    QTest::newRow("without expiry") << false;
    QTest::newRow("with expiry") << true;
}

void TestReleaseManifest::writtenTextReadsBack()
{
    QFETCH(bool, expires);
    ReleaseManifest written = sample();
    if (expires)
        written.expiresAt = utc("2027-01-01T00:00:00Z");
    ReleaseManifest read;
    QString error;
    QVERIFY2(release::parseManifest(release::writeManifest(written), read, error), qPrintable(error));
    QCOMPARE(read.version, written.version);
    QCOMPARE(read.projectType, 3);
    QCOMPARE(read.signedAt, written.signedAt);
    // An absent expiry has to come back absent, not as some default time.
    QCOMPARE(bool(read.expiresAt), expires);
    if (expires)
        QCOMPARE(*read.expiresAt, *written.expiresAt);
    QCOMPARE(read.files.size(), 3);
    // Sorted by path on the way out; every entry is found again.
    QCOMPARE(read.files.first().path, QStringLiteral("bin/core.dll"));
    for (const ReleaseFile &file : written.files) {
        const ReleaseFile *found = read.find(file.path);
        QVERIFY2(found, qPrintable(file.path));
        QCOMPARE(found->size, file.size);
        QCOMPARE(found->sha256, file.sha256);
    }
    // "bin" is the folder of a listed file but no entry itself: find() compares whole paths and
    // returns null when none matches.
    QVERIFY(!read.find(QStringLiteral("bin")));
}

// A signature covers the bytes of the text, so the spelling is fixed here byte for byte: field
// order, one space between fields, lower-case hex, the optional expires line between signed and
// the files, and a final line feed.
void TestReleaseManifest::writtenTextIsExact()
{
    ReleaseManifest manifest = sample();
    manifest.files = {{QStringLiteral("bin/core.dll"), 10, QByteArray::fromHex(DigestA)}};
    manifest.expiresAt = utc("2027-01-01T00:00:00Z");
    QCOMPARE(release::writeManifest(manifest),
             QByteArray("update-release 1\nversion 2.0.0\ntype 3\nsigned 2026-12-18T21:00:00Z\n"
                        "expires 2027-01-01T00:00:00Z\nfile 10 ") +
                 DigestA + " bin/core.dll\n");
}

// line is the expected start of the error, without the colon that follows it. It is empty where
// the row asks for an error but names no line. Lines count from 1.
void TestReleaseManifest::malformedIsRefused_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("line");
    const QByteArray file = "file 10 " + DigestA + " a.txt\n";

    QTest::newRow("empty") << QByteArray() << QString();
    // chopped(1) takes off only the line feed; the entry before it is complete, so even a text cut
    // off at its very end is noticed.
    QTest::newRow("no final line feed") << Head + file.chopped(1) << QString();
    // The first line, "update-release 1" with its line feed, is 17 bytes long, so mid(17) keeps
    // the rest from "version" on.
    QTest::newRow("other format") << QByteArray("update-release 2\n") + Head.mid(17) << "line 1";
    QTest::newRow("carriage returns") << QByteArray(Head).replace("\n", "\r\n") << "line 1";
    QTest::newRow("version missing") << QByteArray("update-release 1\ntype 1\n") << "line 2";
    QTest::newRow("version with suffix") << QByteArray(Head).replace("2.0.0", "2.0.0-beta") << "line 2";
    // Numbers have one spelling: 2.00, type 01 and size 010 are refused for the extra zero, and
    // +10 for its sign.
    QTest::newRow("version not canonical") << QByteArray(Head).replace("2.0.0", "2.00") << "line 2";
    QTest::newRow("type 7") << QByteArray(Head).replace("type 1", "type 7") << "line 3";
    QTest::newRow("type 01") << QByteArray(Head).replace("type 1", "type 01") << "line 3";
    QTest::newRow("type missing") << QByteArray(Head).replace("type 1\n", "") << "line 3";
    // Only UTC with a Z and whole seconds is taken; local time, an offset and milliseconds are
    // each refused, even though ISO 8601 allows them.
    QTest::newRow("signed local time") << QByteArray(Head).replace("21:00:00Z", "21:00:00") << "line 4";
    QTest::newRow("signed with offset") << QByteArray(Head).replace("21:00:00Z", "21:00:00+01:00") << "line 4";
    QTest::newRow("signed with milliseconds") << QByteArray(Head).replace("21:00:00Z", "21:00:00.000Z") << "line 4";
    QTest::newRow("expires malformed") << Head + "expires tomorrow\n"
                                       << "line 5";
    QTest::newRow("blank line") << Head + "\n" + file << "line 5";
    QTest::newRow("unknown keyword") << Head + "comment hello\n"
                                     << "line 5";
    // The line is valid in itself, but a header line is refused once its place has passed.
    QTest::newRow("header twice") << Head + "type 1\n"
                                  << "line 5";
    QTest::newRow("size negative") << Head + "file -1 " + DigestA + " a.txt\n"
                                   << "line 5";
    QTest::newRow("size leading zero") << Head + "file 010 " + DigestA + " a.txt\n"
                                       << "line 5";
    QTest::newRow("size with plus") << Head + "file +10 " + DigestA + " a.txt\n"
                                    << "line 5";
    QTest::newRow("digest short") << Head + "file 10 " + DigestA.left(63) + " a.txt\n"
                                  << "line 5";
    QTest::newRow("digest uppercase") << Head + "file 10 " + QByteArray(64, 'A') + " a.txt\n"
                                      << "line 5";
    // This text ends right after the digest; the next row has the separating space but nothing
    // behind it.
    QTest::newRow("path missing") << Head + "file 10 " + DigestA + "\n"
                                  << "line 5";
    QTest::newRow("path empty") << Head + "file 10 " + DigestA + " \n"
                                << "line 5";
    QTest::newRow("path absolute") << Head + "file 10 " + DigestA + " /a.txt\n"
                                   << "line 5";
    QTest::newRow("path with ..") << Head + "file 10 " + DigestA + " bin/../../a.txt\n"
                                  << "line 5";
    QTest::newRow("path with .") << Head + "file 10 " + DigestA + " ./a.txt\n"
                                 << "line 5";
    QTest::newRow("path with backslash") << Head + "file 10 " + DigestA + " bin\\a.txt\n"
                                         << "line 5";
    QTest::newRow("path with drive") << Head + "file 10 " + DigestA + " C:/a.txt\n"
                                     << "line 5";
    QTest::newRow("path double slash") << Head + "file 10 " + DigestA + " bin//a.txt\n"
                                       << "line 5";
    QTest::newRow("path trailing slash") << Head + "file 10 " + DigestA + " bin/\n"
                                         << "line 5";
    QTest::newRow("path with tab") << Head + "file 10 " + DigestA + " a\tb\n"
                                   << "line 5";
    QTest::newRow("path not UTF-8") << Head + "file 10 " + DigestA + " a\xff.txt\n"
                                    << "line 5";
    QTest::newRow("work file md5.txt") << Head + "file 10 " + DigestA + " md5.txt\n"
                                       << "line 5";
    QTest::newRow("work file below update/") << Head + "file 10 " + DigestA + " update/release.txt\n"
                                             << "line 5";
    // The first entry is fine, so the error falls on the second. Paths have to rise from line to
    // line, which rules out both a repeat and the b.txt before a.txt of the next row.
    QTest::newRow("listed twice") << Head + file + file << "line 6";
    QTest::newRow("out of order") << Head + "file 1 " + DigestA + " b.txt\n" + file << "line 6";
    QTest::newRow("double space") << Head + "file 10  " + DigestA + " a.txt\n"
                                  << "line 5";
}

void TestReleaseManifest::malformedIsRefused()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, line);
    ReleaseManifest manifest;
    // Filled in beforehand to show that the parser clears the manifest it is given instead of
    // leaving old values beside an error.
    manifest.version = QStringLiteral("stale");
    QString error;
    QVERIFY(!release::parseManifest(text, manifest, error));
    QVERIFY(!error.isEmpty());
    if (!line.isEmpty())
        QVERIFY2(error.startsWith(line + QLatin1Char(':')), qPrintable(error));
    // Nothing of a refused text is kept.
    QVERIFY(manifest.version.isEmpty());
    QVERIFY(manifest.files.isEmpty());
}

void TestReleaseManifest::listablePaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("listable");
    QTest::newRow("top file") << "a.txt" << true;
    QTest::newRow("nested") << "bin/plugins/codec.dll" << true;
    QTest::newRow("spaces and CJK") << "文档/read me.txt" << true;
    // Only a whole part of the path named ".." is refused; dots inside a name are ordinary
    // characters.
    QTest::newRow("dots in name") << "..a/b..c" << true;
    QTest::newRow("update.ini at top") << "update.ini" << true;
    // Reserved names depend on the place: md5.txt is kept out at the top but not in bin/, and
    // update.ini is listable at the top though nothing below update/ is.
    QTest::newRow("md5.txt below") << "bin/md5.txt" << true;
    QTest::newRow("md5.txt at top") << "md5.txt" << false;
    QTest::newRow("below update/") << "update/x" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot dot") << ".." << false;
    QTest::newRow("drive") << "c:" << false;
    // What update-publish sign once wrote as "file 6 <sha>  a.txt", against the one-space grammar.
    QTest::newRow("leading space") << " a.txt" << false;
    QTest::newRow("trailing space") << "b.txt " << false;
    // Windows treats aux as a device name in a subfolder and with an extension too.
    QTest::newRow("device name") << "bin/aux.dll" << false;
}

void TestReleaseManifest::listablePaths()
{
    QFETCH(QString, path);
    QFETCH(bool, listable);
    QCOMPARE(release::isListablePath(path), listable);
}

// Five files go in and two come out: md5.txt and the two below update/ are left out. The result is
// in path order, as the parser demands of the entries.
void TestReleaseManifest::folderDescriptionLeavesOutWorkFiles()
{
    QTemporaryDir dir;
    writeTree(dir.path(), {{QStringLiteral("a.txt"), "abc"},
                           {QStringLiteral("bin/core.dll"), ""},
                           {QStringLiteral("md5.txt"), "x"},
                           {QStringLiteral("update/release.txt"), "x"},
                           {QStringLiteral("update/update.ini"), "x"}});
    QVector<ReleaseFile> files;
    QString error;
    QVERIFY2(release::describeFolder(dir.path(), files, error), qPrintable(error));
    QCOMPARE(files.size(), 2);
    QCOMPARE(files.at(0).path, QStringLiteral("a.txt"));
    QCOMPARE(files.at(0).size, 3);
    // The digests of "abc" and of empty content are written out, not computed here, so a mistake
    // in the hashing under test cannot hide. The empty file is listed as well.
    QCOMPARE(files.at(0).sha256.toHex(),
             QByteArray("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    QCOMPARE(files.at(1).path, QStringLiteral("bin/core.dll"));
    QCOMPARE(files.at(1).sha256.toHex(),
             QByteArray("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

// The first description must succeed before the link out of the release is added, because that
// link makes the whole description fail rather than just leaving c.txt out.
void TestReleaseManifest::folderDescriptionListsWhatTheServersHandOut()
{
    QTemporaryDir dir;
    QTemporaryDir outside;
    writeTree(dir.path(), {{QStringLiteral("a.txt"), "abc"}, {QStringLiteral(".hidden"), "x"}});
#ifdef Q_OS_WIN
    // Returns from the function, so on Windows neither the links nor the hidden file are checked.
    QSKIP("QFile::link makes a shortcut on Windows, not a symbolic link");
#endif
    // A link to a file of the release is served with that file's content; one out of the release is not served.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("a.txt")), dir.filePath(QStringLiteral("b.txt"))));
    QVector<ReleaseFile> files;
    QString error;
    QVERIFY2(release::describeFolder(dir.path(), files, error), qPrintable(error));
    // The folder holds a.txt, .hidden and the link b.txt; two entries mean that the hidden file is
    // left out.
    QCOMPARE(files.size(), 2);
    QCOMPARE(files.at(1).path, QStringLiteral("b.txt"));
    QCOMPARE(files.at(1).sha256, files.at(0).sha256);

    writeTree(outside.path(), {{QStringLiteral("secret"), "s"}});
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("secret")), dir.filePath(QStringLiteral("c.txt"))));
    QVERIFY(!release::describeFolder(dir.path(), files, error));
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(TestReleaseManifest)
#include "tst_releasemanifest.moc"
