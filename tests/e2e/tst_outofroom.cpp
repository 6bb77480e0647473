// An update on a small real file system (a tmpfs the test mounts) that runs out of bytes or of inodes in the
// middle of the replace: the rollback frees what the update created before it puts the saved files back, so
// the installation ends wholly old; and an apply that cannot have the inodes it needs never starts.
#include "support/hostileserver.h"
#include "support/installation.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A tmpfs with the given options ("size=...", "nr_inodes=...") at path; false where mounting is refused.
bool mountTmpfs(const QString &path, const QString &options)
{
    return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                       QStringLiteral("-o"), options, QStringLiteral("tmpfs"), path}) ==
           0;
}

bool setImmutable(const QString &path, bool immutable)
{
    return QProcess::execute(QStringLiteral("chattr"),
                             {immutable ? QStringLiteral("+i") : QStringLiteral("-i"), path}) == 0;
}

// Takes what the file system of folder has left: every inode (empty files) or every byte (one file).
void fill(const QString &folder, bool inodes)
{
    QDir().mkpath(folder);
    if (inodes) {
        for (int i = 0;; ++i) {
            QFile file(folder + QStringLiteral("/%1").arg(i));
            if (!file.open(QIODevice::WriteOnly))
                return;
        }
    }
    QFile file(folder + QStringLiteral("/bytes"));
    if (!file.open(QIODevice::WriteOnly))
        return;
    const QByteArray block(1 << 20, 'x');
    while (file.write(block) == block.size() && file.flush()) {
    }
}

// The release: bin/core.dll changed (replaced first), 30 new files in new/, and one new file in the
// installed folder zlocked/, which the test keeps immutable until it has filled the disk (the replace waits
// for it as for a locked file).
FileSet releaseChanges()
{
    FileSet changes{{QStringLiteral("bin/core.dll"), "core 2.0.0"}, {QStringLiteral("zlocked/late.dat"), "late 2.0.0"}};
    for (int i = 0; i < 30; ++i)
        changes.insert(QStringLiteral("new/f%1.dat").arg(i, 2, 10, QLatin1Char('0')), "new 2.0.0");
    return changes;
}

} // namespace

class TestOutOfRoom : public QObject
{
    Q_OBJECT

private slots:
    void fullDiskDuringTheReplaceEndsWhollyOld_data();
    void fullDiskDuringTheReplaceEndsWhollyOld();
    void applyWithoutTheInodesItNeedsNeverStarts();
};

void TestOutOfRoom::fullDiskDuringTheReplaceEndsWhollyOld_data()
{
    QTest::addColumn<QString>("options");
    QTest::addColumn<bool>("inodes");
    // Room for the reserve that the download and the apply keep free (256 MiB); the test then takes the rest.
    QTest::newRow("bytes run out") << "size=300m" << false;
    QTest::newRow("inodes run out") << "size=300m,nr_inodes=2000" << true;
}

void TestOutOfRoom::fullDiskDuringTheReplaceEndsWhollyOld()
{
    QFETCH(QString, options);
    QFETCH(bool, inodes);
    QTemporaryDir disk;
    if (!mountTmpfs(disk.path(), options))
        QSKIP("this machine does not let the test mount a tmpfs");
    const auto unmount = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), disk.path()});
    });

    Installation app(QString(), disk.path());
    app.set(QStringLiteral("Apply/ReplaceTries"), QStringLiteral("12"));
    app.set(QStringLiteral("Apply/ReplaceRetryMs"), QStringLiteral("50"));
    QVERIFY(writeFile(app.file(QStringLiteral("zlocked/keep.txt")), "keep 1.0.0"));
    const FileSet installed = app.snapshot();
    HostileServer server(Channel::Http);
    Listing listing;
    // The whole release in the manifest, as update-publish writes it: the files it leaves out would go.
    FileSet changes = installedFiles();
    const FileSet changed = releaseChanges();
    for (auto it = changed.constBegin(); it != changed.constEnd(); ++it)
        changes.insert(it.key(), it.value());
    for (auto it = changes.constBegin(); it != changes.constEnd(); ++it)
        listing.append({it.key(), it.value()});
    server.serve(listing);
    server.configure(app);
    if (!setImmutable(app.file(QStringLiteral("zlocked")), true))
        QSKIP("chattr +i does not work on this file system");
    const auto unlock = qScopeGuard([&] { setImmutable(app.file(QStringLiteral("zlocked")), false); });

    // Once the replace waits for zlocked/, the disk is filled and zlocked/ let go.
    bool filled = false;
    const ToolRun run = runServing(app, {QStringLiteral("console")}, [&] {
        if (!filled && app.log().contains("trying again in")) {
            fill(disk.path() + QStringLiteral("/others"), inodes);
            filled = setImmutable(app.file(QStringLiteral("zlocked")), false);
        }
        return false;
    });
    QVERIFY(filled);
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    QVERIFY2(app.log().contains("No space left on device"), app.log().constData());
    QVERIFY(app.log().contains(QStringLiteral("文件回退完成").toUtf8()));
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
    QVERIFY(!QFileInfo::exists(app.file(QStringLiteral("new"))));
    QVERIFY(!QFileInfo::exists(app.file(QStringLiteral("update/apply-journal.json"))));
}

void TestOutOfRoom::applyWithoutTheInodesItNeedsNeverStarts()
{
    QTemporaryDir disk;
    if (!mountTmpfs(disk.path(), QStringLiteral("size=300m,nr_inodes=2000")))
        QSKIP("this machine does not let the test mount a tmpfs");
    const auto unmount = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), disk.path()});
    });

    Installation app(QString(), disk.path());
    const FileSet installed = app.snapshot();
    HostileServer server(Channel::Http);
    server.serve({{QStringLiteral("bin/core.dll"), "core 2.0.0"}, {QStringLiteral("new/a.dat"), "new 2.0.0"}});
    server.configure(app);
    // Room for the download's files and folders and a few more, not for the backup and the new copies too.
    fill(disk.path() + QStringLiteral("/others"), true);
    for (int i = 0; i < 12; ++i)
        QVERIFY(QFile::remove(disk.path() + QStringLiteral("/others/%1").arg(i)));

    const ToolRun run = runServing(app, {QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 3);
    QVERIFY2(hasErrorRecord(app.log(), QStringLiteral("Not enough free inodes to apply the update: "), false),
             app.log().constData());
    QCOMPARE(differencesOutsideWork(app, installed), QStringList());
    QCOMPARE(app.read(QStringLiteral("bin/core.dll")), QByteArray("core 1.0.0"));
}

QTEST_GUILESS_MAIN(TestOutOfRoom)
#include "tst_outofroom.moc"
