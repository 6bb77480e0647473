// Which entries of an update name a work folder or one of the check's files, and the free-space reserve.
#include "fileops/downloadguard.h"

#include <QtTest>

// Two table-driven tests without any files on disk. The first builds the work folders from three
// settings and asks whether an entry would reach one of them or a reserved file; the second maps a
// disk size to the space that must stay free.
class TestDownloadGuard : public QObject
{
    Q_OBJECT

private slots:
    void workEntries_data();
    void workEntries();
    void reserve_data();
    void reserve();
};

void TestDownloadGuard::workEntries_data()
{
    QTest::addColumn<QString>("temp");
    QTest::addColumn<QString>("backup");
    QTest::addColumn<QString>("log");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("refused");

    // The application folder's own name lets a row leave that folder and come back in. If it were
    // called "app", the setting "../app/work/tmp" would mean the same as "work/tmp".
    const QString own = QFileInfo(QCoreApplication::applicationDirPath()).fileName();
    QTest::newRow("in the backup") << "UpdateTmp/"
                                   << "Backup/"
                                   << ""
                                   << "Backup/readme.txt" << true;
    // The entry differs from the setting in case and has no closing slash, so the folder's bare
    // name must be caught as well as paths below it.
    QTest::newRow("the backup itself") << "UpdateTmp/"
                                       << "Backup/"
                                       << ""
                                       << "backup" << true;
    // Here the setting has no closing slash and two levels, and both levels of the entry differ in
    // case.
    QTest::newRow("in a nested temp, other case") << "work/tmp"
                                                  << "Backup/"
                                                  << ""
                                                  << "WORK/Tmp/x.dll" << true;
    QTest::newRow("temp reached from above") << "../" + own + "/work/tmp"
                                             << "Backup/"
                                             << ""
                                             << "work/tmp/x.dll" << true;
    // The leading "./" has to be resolved before the comparison, or the entry would not look like
    // one in logs/.
    QTest::newRow("in the log folder") << "UpdateTmp/"
                                       << "Backup/"
                                       << "logs/"
                                       << "./logs/update.log" << true;
    // A backslash counts as a separator here, so this names a file in update/ and not one odd name
    // at the top.
    QTest::newRow("fetched version file") << "UpdateTmp/"
                                          << "Backup/"
                                          << ""
                                          << "update\\updatetmp.ini" << true;
    // This row combines a "." segment in the middle with upper case.
    QTest::newRow("fetched manifest") << "UpdateTmp/"
                                      << "Backup/"
                                      << ""
                                      << "update/./MD5TMP.TXT" << true;
    // The host program reads the last run's outcome there; no update may bring one of its own.
    QTest::newRow("outcome of the last run") << "UpdateTmp/"
                                             << "Backup/"
                                             << ""
                                             << "Update/Last-Run.json" << true;
    // The journal steers the recovery at the next start: an update that brought one could send it anywhere.
    QTest::newRow("apply journal") << "UpdateTmp/"
                                   << "Backup/"
                                   << ""
                                   << "update/apply-journal.json" << true;
    // The staged name is the journal's name plus ".new"; it is protected as well as the final one,
    // here with a backslash and other case.
    QTest::newRow("staged apply journal") << "UpdateTmp/"
                                          << "Backup/"
                                          << ""
                                          << "update\\Apply-Journal.json.new" << true;
    QTest::newRow("staged outcome") << "UpdateTmp/"
                                    << "Backup/"
                                    << ""
                                    << "update/last-run.json.new" << true;
    // The path would end in the backup, but its ".." is enough to refuse it, so the expected
    // message is the one for an illegal path.
    QTest::newRow("in and out into the backup") << "UpdateTmp/"
                                                << "Backup/"
                                                << ""
                                                << "bin/../Backup/x" << true;
    QTest::newRow("climbing out") << "UpdateTmp/"
                                  << "Backup/"
                                  << ""
                                  << "../x" << true;
    QTest::newRow("absolute") << "UpdateTmp/"
                              << "Backup/"
                              << ""
                              << "/etc/x" << true;
    // Entries that keep their meaning, and names that only begin alike.
    QTest::newRow("update.exe") << "UpdateTmp/"
                                << "Backup/"
                                << "logs/"
                                << "update.exe" << false;
    // It lies in the same folder as the fetched version file, so protection there goes by file
    // name and not by folder.
    QTest::newRow("installed version file") << "UpdateTmp/"
                                            << "Backup/"
                                            << "logs/"
                                            << "update/update.ini" << false;
    QTest::newRow("manifest") << "UpdateTmp/"
                              << "Backup/"
                              << "logs/"
                              << "md5.txt" << false;
    // Whole path segments must be compared: as a bare text prefix, "Backup" would match "Backups"
    // too.
    QTest::newRow("name beginning like the backup") << "UpdateTmp/"
                                                    << "Backup/"
                                                    << ""
                                                    << "Backups/readme.txt" << false;
    // Work folders are anchored at the application folder, so the same name below bin/ is an
    // ordinary folder.
    QTest::newRow("backup name deeper down") << "UpdateTmp/"
                                             << "Backup/"
                                             << ""
                                             << "bin/Backup/x" << false;
    QTest::newRow("other file in update/") << "UpdateTmp/"
                                           << "Backup/"
                                           << ""
                                           << "update/release.txt" << false;
    // A folder setting that is the application folder itself protects no entry by its name.
    QTest::newRow("empty temp") << ""
                                << "Backup/"
                                << ""
                                << "bin/core.dll" << false;
}

void TestDownloadGuard::workEntries()
{
    QFETCH(QString, temp);
    QFETCH(QString, backup);
    QFETCH(QString, log);
    QFETCH(QString, entry);
    QFETCH(bool, refused);

    WorkFolders folders;
    // applicationDirPath returns no closing slash, so one is added here.
    folders.application = QCoreApplication::applicationDirPath() + QLatin1Char('/');
    folders.temporaryValue = temp;
    folders.backupValue = backup;
    folders.logValue = log;
    // A harmless entry goes first, so the function has to look beyond the start of the list, and
    // its message must name the second entry.
    const QString text = fileops::refusedWorkEntry(folders, {QStringLiteral("bin/core.dll"), entry});
    // An entry that could lead anywhere is refused as such, before any folder is looked at.
    const QString reason = entry.contains(QLatin1String("..")) || entry.startsWith(QLatin1Char('/'))
                               ? QStringLiteral("服务端文件路径非法:")
                               : QStringLiteral("服务端文件路径指向工作目录:");
    // An empty text means that nothing was refused. Otherwise the entry is expected exactly as it
    // was given, with its own case and separators.
    QCOMPARE(text, refused ? reason + entry : QString());
}

void TestDownloadGuard::reserve_data()
{
    QTest::addColumn<qint64>("disk");
    QTest::addColumn<qint64>("reserve");
    // qint64 is needed: 10 GiB is 10,737,418,240 bytes, more than 32 bits can hold.
    const qint64 mib = 1024 * 1024;
    // One percent of 10 GiB would be about 102 MiB, so the expected 256 MiB is a lower limit.
    QTest::newRow("small disk: 256 MiB") << 10 * 1024 * mib << 256 * mib;
    // 100 TiB gives 1 TiB, far above that limit, so the share of the disk decides.
    QTest::newRow("large disk: 1 %") << 100 * 1024 * 1024 * mib << 1024 * 1024 * mib;
}

void TestDownloadGuard::reserve()
{
    QFETCH(qint64, disk);
    QFETCH(qint64, reserve);
    QCOMPARE(fileops::freeSpaceReserve(disk), reserve);
}

QTEST_GUILESS_MAIN(TestDownloadGuard)
#include "tst_downloadguard.moc"
