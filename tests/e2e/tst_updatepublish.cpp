// update-publish, the real binary: the layout it writes, what it leaves out, and its refusals.
#include "manifest/manifest.h"
#include "support/filetree.h"
#include "support/md5hex.h"
#include "support/releaselinks.h"
#include "support/testappfolder.h"
#include "support/toolrun.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Tests judge the tool by the exit code and output in this result and by what is then on disk.
// leavesNothingWhenAFileCannotBeRead() calls runTool() itself, because it needs another program in
// front of update-publish.
ToolRun publish(const QStringList &arguments)
{
    return runTool(binDir() + QStringLiteral("/update-publish"), arguments);
}

// The manifest of the release that init() writes.
Manifest releaseManifest()
{
    // Paths are relative to the release and start with a slash. The top-level md5.txt and
    // update/update.ini that init() writes are absent, while the files of like name below docs are
    // ordinary content. a.dll is empty, so its digest is that of zero bytes.
    return {{QStringLiteral("/app.exe"), md5Hex("program")},
            {QStringLiteral("/docs/md5.txt"), md5Hex("an ordinary file")},
            {QStringLiteral("/docs/update/note.txt"), md5Hex("also ordinary")},
            {QStringLiteral("/plugins/a.dll"), md5Hex(QByteArray())}};
}

// A Unix socket file at path, left behind once its descriptor is closed.
bool makeSocketFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    // sun_path is a fixed array inside the structure. A name that fills it completely is refused
    // too, because one byte must stay for the closing zero, which address{} has already set. A
    // very long temporary path therefore fails the test here instead of overrunning the array.
    if (name.size() >= static_cast<int>(sizeof address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (descriptor < 0)
        return false;
    // bind() is what creates the file, and close() does not remove it. The result is kept first so
    // that the descriptor is closed whether or not bind() succeeded.
    const bool bound = ::bind(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(descriptor);
    return bound;
}

} // namespace

// Qt Test calls init() before every test function and again before every data row, so no case sees
// the files of another. A slot ending in _data supplies the rows for the slot of the same name.
class TestUpdatePublish : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void writesTheServerLayout();
    void namesTheVersionFolder();
    void addsAReleaseBesideTheOthers();
    void refuses_data();
    void refuses();
    void refusesUnpublishableNames_data();
    void refusesUnpublishableNames();
    void leavesNothingWhenAFileCannotBeRead_data();
    void leavesNothingWhenAFileCannotBeRead();
    void links_data();
    void links();
    void leavesOutFifosAndSockets_data();
    void leavesOutFifosAndSockets();
    void warnsOfNamesTooLongForTcp();
    void printsHelp();

private:
    // Needs the folder that init() creates. A _data slot runs before init() of its first row, so
    // the rows hold only relative names or placeholders and the test functions complete them.
    QString path(const QString &relative) const { return work->path() + QLatin1Char('/') + relative; }

    // Replacing the pointer destroys the previous QTemporaryDir, which deletes its folder with
    // everything the last case wrote.
    std::unique_ptr<QTemporaryDir> work;
};

// Writes the release folder rel that most cases publish. A failed check in here makes Qt Test skip
// the test function, so no case runs on half a release.
void TestUpdatePublish::init()
{
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    QVERIFY(writeFile(path(QStringLiteral("rel/app.exe")), "program"));
    // A file of zero bytes must be published and listed like any other.
    QVERIFY(writeFile(path(QStringLiteral("rel/plugins/a.dll")), QByteArray()));
    // This and update/update.ini are leftovers of the kind the tool writes itself. They must not
    // reach the output, and they test that only the top level of the release is treated this way.
    QVERIFY(writeFile(path(QStringLiteral("rel/md5.txt")), "stale manifest"));
    QVERIFY(writeFile(path(QStringLiteral("rel/update/update.ini")), "[Version]\nVersion=old\n"));
    QVERIFY(writeFile(path(QStringLiteral("rel/docs/md5.txt")), "an ordinary file"));
    QVERIFY(writeFile(path(QStringLiteral("rel/docs/update/note.txt")), "also ordinary"));
}

void TestUpdatePublish::writesTheServerLayout()
{
    const ToolRun run = publish({path(QStringLiteral("rel")), QStringLiteral("2.1.0"), path(QStringLiteral("out"))});
    QVERIFY2(run.exitCode == 0, run.err.constData());

    // The whole list is compared, so a surplus entry fails as surely as a missing one. The
    // release's own update folder is not in it, and update.ini stands beside the version folder,
    // not within it.
    QCOMPARE(entriesBelow(path(QStringLiteral("out"))),
             (QStringList{QStringLiteral("2.1.0"), QStringLiteral("2.1.0/app.exe"), QStringLiteral("2.1.0/docs"),
                          QStringLiteral("2.1.0/docs/md5.txt"), QStringLiteral("2.1.0/docs/update"),
                          QStringLiteral("2.1.0/docs/update/note.txt"), QStringLiteral("2.1.0/md5.txt"),
                          QStringLiteral("2.1.0/plugins"), QStringLiteral("2.1.0/plugins/a.dll"),
                          QStringLiteral("update.ini")}));
    // QSettings reads "Version/Folder" as the key Folder in the section [Version]. Without
    // --folder the version itself names the folder.
    QSettings versionFile(path(QStringLiteral("out/update.ini")), QSettings::IniFormat);
    QCOMPARE(versionFile.value(QStringLiteral("Version/Version")).toString(), QStringLiteral("2.1.0"));
    QCOMPARE(versionFile.value(QStringLiteral("Version/Folder")).toString(), QStringLiteral("2.1.0"));

    // Equality also shows that the stale md5.txt of the release was not copied over the new
    // manifest, and that the manifest does not list itself.
    QCOMPARE(readManifest(path(QStringLiteral("out/2.1.0/md5.txt"))), releaseManifest());
    QCOMPARE(readFile(path(QStringLiteral("out/2.1.0/app.exe"))), QByteArray("program"));
    // Searches the whole work folder, since the list above covers only out and a working folder
    // could have been left beside it.
    QCOMPARE(entriesBelow(work->path()).filter(QStringLiteral(".publish-")), QStringList());
}

void TestUpdatePublish::namesTheVersionFolder()
{
    // An output folder that exists but is empty must be accepted; the other cases that succeed
    // mostly start without one.
    QVERIFY(QDir().mkpath(path(QStringLiteral("out"))));
    const ToolRun run = publish({path(QStringLiteral("rel")), QStringLiteral("2.1.0"), path(QStringLiteral("out")),
                                 QStringLiteral("--folder"), QStringLiteral("build-42")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QSettings versionFile(path(QStringLiteral("out/update.ini")), QSettings::IniFormat);
    QCOMPARE(versionFile.value(QStringLiteral("Version/Folder")).toString(), QStringLiteral("build-42"));
    QVERIFY(QFileInfo(path(QStringLiteral("out/build-42/md5.txt"))).isFile());
}

void TestUpdatePublish::addsAReleaseBesideTheOthers()
{
    const QString web = path(QStringLiteral("web"));
    QVERIFY(publish({path(QStringLiteral("rel")), QStringLiteral("1.1.0"), web}).exitCode == 0);
    // Different content under the same name lets the checks below tell the two releases apart.
    QVERIFY(writeFile(path(QStringLiteral("rel/app.exe")), "program 1.2.0"));
    const ToolRun run = publish({path(QStringLiteral("rel")), QStringLiteral("1.2.0"), web});
    QVERIFY2(run.exitCode == 0, run.err.constData());

    QSettings versionFile(web + QStringLiteral("/update.ini"), QSettings::IniFormat);
    QCOMPARE(versionFile.value(QStringLiteral("Version/Version")).toString(), QStringLiteral("1.2.0"));
    QCOMPARE(versionFile.value(QStringLiteral("Version/Folder")).toString(), QStringLiteral("1.2.0"));
    // The older release stays whole for the clients that read the older version file a moment ago.
    QCOMPARE(readFile(web + QStringLiteral("/1.1.0/app.exe")), QByteArray("program"));
    // The older manifest must keep its digest as well: a client halfway through 1.1.0 compares its
    // files with it.
    QCOMPARE(readManifest(web + QStringLiteral("/1.1.0/md5.txt")).value(QStringLiteral("/app.exe")), md5Hex("program"));
    QCOMPARE(readFile(web + QStringLiteral("/1.2.0/app.exe")), QByteArray("program 1.2.0"));
    // QDir::Hidden makes names that begin with a dot show up, so a hidden leftover would fail the
    // comparison.
    QCOMPARE(QDir(web).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList{QStringLiteral("1.1.0"), QStringLiteral("1.2.0"), QStringLiteral("update.ini")}));
}

// Exit code 2 stands for arguments that are wrong in themselves, 1 for arguments that are well
// formed but do not fit what is on disk.
void TestUpdatePublish::refuses_data()
{
    QTest::addColumn<QStringList>("arguments"); // "@" stands for the work folder
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("too few arguments") << QStringList{"@/rel", "1.0"} << 2 << "expected <release-folder>";
    QTest::newRow("unknown option") << QStringList{"@/rel", "1.0", "@/out", "--fast"} << 2 << "Unknown option";
    QTest::newRow("release missing") << QStringList{"@/none", "1.0", "@/out"} << 1 << "is not a folder";
    QTest::newRow("release is a file") << QStringList{"@/rel/app.exe", "1.0", "@/out"} << 1 << "is not a folder";
    // A version of one blank counts as empty.
    QTest::newRow("empty version") << QStringList{"@/rel", " ", "@/out"} << 2 << "version must be";
    QTest::newRow("folder with a parent segment")
        << QStringList{"@/rel", "1.0", "@/out", "--folder", ".."} << 2 << "one plain folder name";
    QTest::newRow("folder with a slash") << QStringList{"@/rel", "1.0", "@/out", "--folder", "a/b"} << 2
                                         << "one plain folder name";
    // In a URL "#" starts the fragment, so a request below v#1 would only ask the server for "v".
    QTest::newRow("folder that ends the URL")
        << QStringList{"@/rel", "1.0", "@/out", "--folder", "v#1"} << 2 << "one plain folder name";
    // The folder taken holds a foreign file and no update.ini. The folder web of the next row has
    // one, so there only the version folder of the same name is in the way.
    QTest::newRow("output not empty") << QStringList{"@/rel", "1.0", "@/taken"} << 1 << "already exists";
    QTest::newRow("version folder published before")
        << QStringList{"@/rel", "1.0", "@/web"} << 1 << "version folder 1.0 already exists in";
    // Such an output would itself be part of the tree that is being published.
    QTest::newRow("output inside the release")
        << QStringList{"@/rel", "1.0", "@/rel/pub"} << 1 << "lies inside the release";
    QTest::newRow("output under a regular file")
        << QStringList{"@/rel", "1.0", "@/taken/keep.txt/out"} << 1 << "cannot create folder";
}

void TestUpdatePublish::refuses()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QVERIFY(writeFile(path(QStringLiteral("taken/keep.txt")), "keep"));
    QVERIFY(writeFile(path(QStringLiteral("web/update.ini")), "[Version]\nVersion=1.0\nFolder=1.0\n"));
    QVERIFY(writeFile(path(QStringLiteral("web/1.0/md5.txt")), ""));
    // The reference matters: the placeholder is replaced in the list that is passed on to the
    // tool.
    for (QString &argument : arguments)
        argument.replace(QLatin1Char('@'), work->path());
    // Listed after the fixtures are written and before the tool runs, so the comparison at the end
    // shows that a refusal neither adds nor removes an entry.
    const QStringList before = entriesBelow(work->path());

    const ToolRun run = publish(arguments);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.startsWith("update-publish: "), run.err.constData());
    QVERIFY2(QString::fromUtf8(run.err).contains(message), run.err.constData());
    QCOMPARE(entriesBelow(work->path()), before);
}

void TestUpdatePublish::refusesUnpublishableNames_data()
{
    QTest::addColumn<QString>("name");
    // md5.txt holds one "digest<TAB>path" line per file.
    QTest::newRow("tab") << "a\tb.txt";
    QTest::newRow("line break") << "docs/a\nb.txt";
    // The download URL is plain text: these end its path or change it.
    QTest::newRow("hash") << "C#notes.txt";
    // "?" starts the query of a URL, so this file would be requested as "what".
    QTest::newRow("question mark") << "what?.txt";
    // A server decodes %41 to "A" and would look for plugins/aA.dll.
    QTest::newRow("percent escape") << "plugins/a%41.dll";
    // On the publishing system this is one file name with backslashes in it. On Windows they
    // separate folders, and the path climbs out of sub and then one level above the target folder.
    QTest::newRow("backslash parent") << "sub\\..\\..\\evil.txt";
    // Names Windows cannot hold as they are.
    QTest::newRow("leading space") << " a.txt";
    QTest::newRow("trailing space") << "b.txt ";
    QTest::newRow("trailing dot") << "docs/readme.";
    // Windows reserves CON as a device name even with an extension behind it.
    QTest::newRow("device name") << "docs/CON.txt";
    // Windows would read this as b.txt on drive a.
    QTest::newRow("colon") << "a:b.txt";
    // One file on Windows: the release has app.exe already.
    QTest::newRow("letter case only") << "APP.exe";
}

void TestUpdatePublish::refusesUnpublishableNames()
{
    QFETCH(QString, name);
    QVERIFY(writeFile(path(QStringLiteral("rel/") + name), "content"));
    const QStringList before = entriesBelow(work->path());

    const ToolRun run = publish({path(QStringLiteral("rel")), QStringLiteral("1.0"), path(QStringLiteral("out"))});
    // The code is 1, not 2, because the arguments are fine and the content of the release is what
    // is refused.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(QString::fromUtf8(run.err).contains(QStringLiteral("cannot publish ")), run.err.constData());
    QCOMPARE(entriesBelow(work->path()), before);
}

// With sh -c, the first word after the script becomes $0 and the remaining ones "$@", here the
// update-publish command line. The && keeps the tool from starting when the preparation fails,
// which the test recognises by its missing output. Private propagation keeps the bind mount out of
// the system's other mount spaces.
void TestUpdatePublish::leavesNothingWhenAFileCannotBeRead_data()
{
    // How update-publish is started: its arguments follow; "$0" is the file that it cannot read.
    QTest::addColumn<QStringList>("start");
    // Within a mount space of its own the file shows the memory of the process itself at address 0, which no
    // read can fetch, while the walk sees a plain file (the process ID stays through exec).
    QTest::newRow("reading fails") << QStringList{QStringLiteral("unshare"),
                                                  QStringLiteral("--mount"),
                                                  QStringLiteral("--propagation"),
                                                  QStringLiteral("private"),
                                                  QStringLiteral("sh"),
                                                  QStringLiteral("-c"),
                                                  QStringLiteral("mount --bind /proc/$$/mem \"$0\" && exec \"$@\"")};
    // Without the capabilities that let root past a file's mode, a file that nobody may read.
    QTest::newRow("opening is refused") << QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                                                       QStringLiteral("chmod 000 \"$0\" && exec setpriv "
                                                                      "--bounding-set -dac_override,-dac_read_search "
                                                                      "\"$@\"")};
}

void TestUpdatePublish::leavesNothingWhenAFileCannotBeRead()
{
    QFETCH(QStringList, start);
    // Among readable files, last in the walk.
    const QString unreadable = path(QStringLiteral("rel/zz-unreadable"));
    QVERIFY(writeFile(unreadable, "content"));
    const QStringList before = entriesBelow(work->path());

    // Taken off in a statement of its own, so that start holds only the program's own arguments
    // when the list below is put together.
    const QString program = start.takeFirst();
    const ToolRun run = runTool(program, start + QStringList{unreadable, binDir() + QStringLiteral("/update-publish"),
                                                             path(QStringLiteral("rel")), QStringLiteral("1.0"),
                                                             path(QStringLiteral("out"))});
    // Without a message from update-publish the wrapper failed first, for example because mounting
    // is not permitted here. That says nothing about the tool, so the row is skipped.
    if (!run.err.contains("update-publish: "))
        QSKIP(qPrintable(QStringLiteral("%1 cannot prepare the file here: %2").arg(program, run.err)));
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("cannot read " + unreadable.toUtf8()), run.err.constData());
    // Readable files came earlier in the walk, so this also shows that nothing of a partly written
    // release stays behind.
    QCOMPARE(entriesBelow(work->path()), before);
}

void TestUpdatePublish::links_data()
{
    addReleaseLinkRows();
}

// A row has one of three outcomes: the release is refused, the link is followed and its files
// appear in extra, or the link is left out with a warning and extra is empty.
void TestUpdatePublish::links()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(bool, refused);
    QFETCH(QStringList, extra);
    // Uses a folder of its own, so the release from init() does not mix with the files expected
    // here.
    QVERIFY(writeReleaseWithLink(path(QStringLiteral("links/rel")), link, target));
    const QStringList before = entriesBelow(work->path());

    const ToolRun run =
        publish({path(QStringLiteral("links/rel")), QStringLiteral("1.0"), path(QStringLiteral("links/out"))});
    if (refused) {
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(
            run.err.contains("release refused: link " + path(QStringLiteral("links/rel/")).toUtf8() + link.toUtf8()),
            run.err.constData());
        QCOMPARE(entriesBelow(work->path()), before);
        return;
    }
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QStringList files = releaseLinkBaseFiles();
    files += extra;
    Manifest expected;
    for (const QString &relative : files) {
        // The expected content is derived from the relative path, so a file copied from the wrong
        // place shows up in both the digest and the content.
        expected.insert(QLatin1Char('/') + relative, md5Hex(releaseLinkContent(relative)));
        QCOMPARE(readFile(path(QStringLiteral("links/out/1.0/")) + relative), releaseLinkContent(relative));
    }
    QCOMPARE(readManifest(path(QStringLiteral("links/out/1.0/md5.txt"))), expected);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("links/out/1.0/")) + link) || extra.contains(link));
    // The warning must appear exactly when the link added nothing: a followed link is published
    // without it.
    QCOMPARE(run.err.contains("not followed"), extra.isEmpty());
}

void TestUpdatePublish::leavesOutFifosAndSockets_data()
{
    QTest::addColumn<QString>("entry"); // below the release folder
    QTest::addColumn<bool>("socket");   // else a FIFO
    QTest::newRow("FIFO") << QStringLiteral("pipe") << false;
    QTest::newRow("FIFO in a subfolder") << QStringLiteral("plugins/pipe") << false;
    QTest::newRow("socket") << QStringLiteral("agent.sock") << true;
}

// Nothing that could be read from them belongs to a release: they are left out, each with a warning that
// names it (a read of a FIFO would wait for a writer for ever).
void TestUpdatePublish::leavesOutFifosAndSockets()
{
    QFETCH(QString, entry);
    QFETCH(bool, socket);
    const QString special = path(QStringLiteral("rel/") + entry);
    // Neither kind can be made by writing a file. mkfifo() returns 0 on success, hence the
    // comparison, and the folder plugins already exists from init().
    QVERIFY(socket ? makeSocketFile(special) : ::mkfifo(QFile::encodeName(special).constData(), 0644) == 0);

    const ToolRun run = publish({path(QStringLiteral("rel")), QStringLiteral("1.0"), path(QStringLiteral("out"))});
    // finished is checked as well, because a tool that opened the FIFO would hang instead of
    // returning an exit code.
    QVERIFY2(run.finished && run.exitCode == 0, run.err.constData());
    QVERIFY2(run.err.contains("update-publish: " + special.toUtf8() +
                              " is a FIFO, socket or device, not a file: not published\n"),
             run.err.constData());
    // Exactly one warning: the ordinary files beside the special entry must not be reported.
    QCOMPARE(run.err.count("not published"), 1);
    // The manifest is the same as for a release without the special entry.
    QCOMPARE(readManifest(path(QStringLiteral("out/1.0/md5.txt"))), releaseManifest());
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("out/1.0/")) + entry));
}

// HTTP carries any name; the publisher learns before update-server does that TCP would refuse the release.
void TestUpdatePublish::warnsOfNamesTooLongForTcp()
{
    // 32 bytes is one more than the 31 allowed for a name, while the folder "plugins" stays far
    // below 127, so the name alone causes the warning.
    const QString name = QStringLiteral("plugins/") + QString(32, QLatin1Char('n'));
    QVERIFY(writeFile(path(QStringLiteral("rel/") + name), "long"));
    const ToolRun run = publish({path(QStringLiteral("rel")), QStringLiteral("2.1.0"), path(QStringLiteral("out"))});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY2(run.err.contains("update-publish: " + name.toUtf8() +
                              " is too long for the TCP protocol (its folder may take 127 bytes and its name 31 "
                              "bytes of UTF-8): update-server would refuse this release"),
             run.err.constData());
    // It is only a warning: the file is still published under its full name.
    QCOMPARE(readFile(path(QStringLiteral("out/2.1.0/") + name)), QByteArray("long"));
}

void TestUpdatePublish::printsHelp()
{
    // Help needs none of the required arguments, goes to standard output and counts as success.
    const ToolRun run = publish({QStringLiteral("--help")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY(run.out.contains("release-folder"));
    QVERIFY(run.out.contains("--folder"));
}

// The guiless variant creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestUpdatePublish)
#include "tst_updatepublish.moc"
