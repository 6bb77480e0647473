// update-keygen and the signing of update-publish, the real binaries: the key file, the signed files they
// write and what they refuse.
#include "release/releasemanifest.h"
#include "release/signing.h"
#include "support/filetree.h"
#include "support/testappfolder.h"
#include "support/toolrun.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Runs a built binary from binDir() by its bare name and hands back its exit code and both output
// streams, which the tests check separately.
ToolRun tool(const QString &name, const QStringList &arguments)
{
    return runTool(binDir() + QLatin1Char('/') + name, arguments);
}

// Reads a signed folder back: the signature must verify with the key and the manifest parse.
bool readSigned(const QString &folder, const QByteArray &publicKey, ReleaseManifest &manifest, QString &error)
{
    // The same bytes are verified and then parsed, so the manifest a test looks at is the one the
    // signature covers.
    const QByteArray text = readFile(folder + QStringLiteral("/update/release.txt"));
    QByteArray signature;
    // The order matters: parseSignatureFile() fills signature, and the || keeps verifiesWithAny()
    // from running when that fails.
    if (!signing::parseSignatureFile(readFile(folder + QStringLiteral("/update/release.txt.sig")), signature) ||
        !signing::verifiesWithAny(text, signature, {publicKey})) {
        error = QStringLiteral("signature does not verify");
        return false;
    }
    return release::parseManifest(text, manifest, error);
}

} // namespace

// Each test drives the binaries inside its own temporary folder, where init() has laid out a small
// release under rel. Keys, published output and signed files land beside or inside that release,
// so no state passes from one test to the next.
class TestSigningTools : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and before each data row, so every row of
    // signingRefuses() starts from an unsigned rel without a key.
    void init();
    void keygenWritesAPrivateKeyOnce();
    void publishSignsTheVersionFolder();
    void signCommandSignsATcpReleaseFolder();
    void signingRefuses_data();
    void signingRefuses();
    void signCommandNamesTheFirstFileItCannotRead();

private:
    QString path(const QString &relative) const { return work->path() + QLatin1Char('/') + relative; }
    QByteArray makeKey(const QString &name);

    // Replaced by init(); destroying the previous QTemporaryDir removes its folder and whatever
    // the binaries wrote there.
    std::unique_ptr<QTemporaryDir> work;
};

void TestSigningTools::init()
{
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    // Later tests count on exactly these two files: one at the top with content, one empty in a
    // subfolder. Changing them changes the expected manifest sizes and counts.
    writeTree(work->path() + QStringLiteral("/rel"),
              {{QStringLiteral("app.exe"), "program"}, {QStringLiteral("plugins/a.dll"), QByteArray()}});
}

// Makes a private key file in the work folder and returns the public key parsed from standard
// output. An empty array stands for a failed run or for output that is not a key.
QByteArray TestSigningTools::makeKey(const QString &name)
{
    const ToolRun run = tool(QStringLiteral("update-keygen"), {path(name)});
    QByteArray publicKey;
    if (run.exitCode != 0 || !signing::parsePublicKey(QString::fromLatin1(run.out.trimmed()), publicKey))
        return QByteArray();
    return publicKey;
}

void TestSigningTools::keygenWritesAPrivateKeyOnce()
{
    const ToolRun run = tool(QStringLiteral("update-keygen"), {path(QStringLiteral("release.key"))});
    QCOMPARE(run.exitCode, 0);
    // One base64 line on standard output.
    QVERIFY(run.out.endsWith('\n'));
    // Together with the check above, this allows a single line only, with its newline at the very
    // end.
    QCOMPARE(run.out.count('\n'), 1);
    QByteArray publicKey;
    QVERIFY(signing::parsePublicKey(QString::fromLatin1(run.out.trimmed()), publicKey));
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(path(QStringLiteral("release.key"))).constData(), &status), 0);
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a
    // regular file's 0100600 becomes 0600. Any access for group or others fails the comparison.
    QCOMPARE(status.st_mode & 07777, static_cast<mode_t>(0600));

    // Taken before the second run, so the comparison below shows that the refusal left the
    // existing key untouched.
    const QByteArray before = readFile(path(QStringLiteral("release.key")));
    const ToolRun again = tool(QStringLiteral("update-keygen"), {path(QStringLiteral("release.key"))});
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.err.contains("already exists"), again.err.constData());
    QCOMPARE(readFile(path(QStringLiteral("release.key"))), before);

    // The public key can be had again from the private key file, byte for byte as first printed,
    // newline included.
    const ToolRun shown = tool(QStringLiteral("update-keygen"), {QStringLiteral("--public"), path("release.key")});
    QCOMPARE(shown.exitCode, 0);
    QCOMPARE(shown.out, run.out);
}

void TestSigningTools::publishSignsTheVersionFolder()
{
    const QByteArray publicKey = makeKey(QStringLiteral("k.key"));
    QVERIFY(!publicKey.isEmpty());
    const ToolRun run = tool(QStringLiteral("update-publish"), {path("rel"), "2.1.0", path("out"), "--sign",
                                                                path("k.key"), "--type", "3", "--expires-in", "30"});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    ReleaseManifest manifest;
    QString error;
    QVERIFY2(readSigned(path(QStringLiteral("out/2.1.0")), publicKey, manifest, error), qPrintable(error));
    QCOMPARE(manifest.version, QStringLiteral("2.1.0"));
    QCOMPARE(manifest.projectType, 3);
    // Must come before the next line, which dereferences expiresAt; a failed QVERIFY returns from
    // the test.
    QVERIFY(manifest.expiresAt);
    // Both times come from the manifest, so the result does not depend on when the test reads it.
    QCOMPARE(manifest.signedAt.daysTo(*manifest.expiresAt), 30);
    // The published files, and not md5.txt beside them.
    QCOMPARE(manifest.files.size(), 2);
    QVERIFY(manifest.find(QStringLiteral("app.exe")));
    QCOMPARE(manifest.find(QStringLiteral("plugins/a.dll"))->size, 0);
}

void TestSigningTools::signCommandSignsATcpReleaseFolder()
{
    const QByteArray publicKey = makeKey(QStringLiteral("k.key"));
    // This form takes no output folder: the manifest and its signature go into the update folder
    // of rel itself.
    const ToolRun run =
        tool(QStringLiteral("update-publish"), {"sign", path("rel"), "2.1.0", path("k.key"), "--type", "1"});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    ReleaseManifest manifest;
    QString error;
    QVERIFY2(readSigned(path(QStringLiteral("rel")), publicKey, manifest, error), qPrintable(error));
    QCOMPARE(manifest.files.size(), 2);
    QVERIFY(!manifest.expiresAt);

    // Signing again replaces both files: the manifest follows the folder.
    writeFile(path(QStringLiteral("rel/app.exe")), "program 2");
    QCOMPARE(
        tool(QStringLiteral("update-publish"), {"sign", path("rel"), "2.1.0", path("k.key"), "--type", "1"}).exitCode,
        0);
    QVERIFY(readSigned(path(QStringLiteral("rel")), publicKey, manifest, error));
    // "program 2" has 9 bytes where "program" had 7, so a manifest left from the first signing
    // would fail here.
    QCOMPARE(manifest.find(QStringLiteral("app.exe"))->size, 9);
}

// An argument starting with @ stands for a path in the work folder. It cannot be resolved here,
// because Qt Test builds the rows before init() creates the folder they run in.
void TestSigningTools::signingRefuses_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A file to add to rel before the run; an empty string adds none.
    QTest::addColumn<QString>("workFile");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("publish without type")
        << QStringList{"@rel", "2.1.0", "@out", "--sign", "@k.key"} << QString() << QByteArray("--type");
    QTest::newRow("publish with type 7") << QStringList{"@rel", "2.1.0", "@out", "--sign", "@k.key", "--type", "7"}
                                         << QString() << QByteArray("--type");
    QTest::newRow("publish version not a number")
        << QStringList{"@rel", "2.1-beta", "@out", "--sign", "@k.key", "--type", "1"} << QString()
        << QByteArray("plain version number");
    QTest::newRow("publish with a missing key")
        << QStringList{"@rel", "2.1.0", "@out", "--sign", "@none.key", "--type", "1"} << QString()
        << QByteArray("cannot read");
    QTest::newRow("type without sign") << QStringList{"@rel", "2.1.0", "@out", "--type", "1"} << QString()
                                       << QByteArray("go with --sign");
    QTest::newRow("sign a folder with md5.txt")
        << QStringList{"sign", "@rel", "2.1.0", "@k.key", "--type", "1"} << "md5.txt" << QByteArray("md5.txt");
    QTest::newRow("sign a folder with update/update.ini")
        << QStringList{"sign", "@rel", "2.1.0", "@k.key", "--type", "1"} << "update/update.ini"
        << QByteArray("update/update.ini");
    // The name is 32 ASCII letters, thus 32 bytes of UTF-8, one more than the 31 the message
    // allows.
    QTest::newRow("sign a folder with a name too long for TCP")
        << QStringList{"sign", "@rel", "2.1.0", "@k.key", "--type", "1"} << "plugins/" + QString(32, QLatin1Char('n'))
        << QByteArray(
               "is too long for the TCP protocol (its folder may take 127 bytes and its name 31 bytes of UTF-8)");
    QTest::newRow("sign a folder with a leading space in a name")
        << QStringList{"sign", "@rel", "2.1.0", "@k.key", "--type", "1"} << " a.txt" << QByteArray("cannot list");
    QTest::newRow("publish signed with a trailing space in a name")
        << QStringList{"@rel", "2.1.0", "@out", "--sign", "@k.key", "--type", "1"} << "b.txt "
        << QByteArray("cannot publish");
    QTest::newRow("sign with expiry 0") << QStringList{"sign",   "@rel", "2.1.0",        "@k.key",
                                                       "--type", "1",    "--expires-in", "0"}
                                        << QString() << QByteArray("--expires-in");
}

void TestSigningTools::signingRefuses()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, workFile);
    QFETCH(QByteArray, message);
    // Made for every row, so that a row is refused for its own reason and not for want of k.key.
    QVERIFY(!makeKey(QStringLiteral("k.key")).isEmpty());
    if (!workFile.isEmpty())
        writeFile(path(QStringLiteral("rel/") + workFile), "x");
    // "@k.key" becomes the full path of k.key in the work folder, while "2.1.0" or "--sign" pass
    // unchanged.
    for (QString &argument : arguments) {
        if (argument.startsWith(QLatin1Char('@')))
            argument = path(argument.mid(1));
    }
    const ToolRun run = tool(QStringLiteral("update-publish"), arguments);
    QVERIFY(run.exitCode != 0);
    QVERIFY2(run.err.contains(message), run.err.constData());
    QVERIFY(!QFile::exists(path(QStringLiteral("out"))));
    // The file is checked rather than its folder, since the update/update.ini row creates
    // rel/update itself.
    QVERIFY(!QFile::exists(path(QStringLiteral("rel/update/release.txt"))));
}

void TestSigningTools::signCommandNamesTheFirstFileItCannotRead()
{
    QVERIFY(!makeKey(QStringLiteral("k.key")).isEmpty());
    QStringList names;
    // Zero padding makes path order equal number order, f000 to f099. Sizes grow from 0 to 99,000
    // bytes, so the hashing jobs are of unequal length.
    for (int i = 0; i < 100; ++i) {
        names.append(QStringLiteral("rel/data/f%1.bin").arg(i, 3, 10, QLatin1Char('0')));
        QVERIFY(writeFile(path(names.last()), QByteArray(i * 1000, 'x')));
    }
    // Two files that nobody may read, without the capabilities that let root past a file's mode; the files are
    // hashed side by side, and the first of the two in path order is the one named.
    const ToolRun run =
        runTool(QStringLiteral("sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("chmod 000 \"$0\" \"$1\" && exec setpriv --bounding-set -dac_override,-dac_read_search "
                                "\"$2\" sign \"$3\" 2.1.0 \"$4\" --type 1"),
                 path(names.at(70)), path(names.at(40)), binDir() + QStringLiteral("/update-publish"), path("rel"),
                 path("k.key")});
    // The tool's own message prefix is taken as the sign that it got to run; otherwise the
    // environment is held responsible and the test is skipped.
    if (!run.err.contains("update-publish: "))
        QSKIP(qPrintable(
            QStringLiteral("setpriv cannot drop the capabilities here: %1").arg(QString::fromUtf8(run.err))));

    // The shell and setpriv both exec the next program, so this is the exit code of update-publish
    // itself.
    QCOMPARE(run.exitCode, 1);
    // File 40 was handed to chmod after file 70, yet it must be the one named, since path order
    // decides.
    QVERIFY2(run.err.contains("cannot read " + path(names.at(40)).toUtf8() + ": Permission denied\n"),
             run.err.constData());
    // The release had no update folder before, so a failed signing must not even create one.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("rel/update"))));
}

// Supplies a main() with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSigningTools)
#include "tst_signingtools.moc"
