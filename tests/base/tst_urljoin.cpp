// Download URLs with one slash between a folder and what lies below it.
#include "base/urljoin.h"

#include <QTest>

// Each row gives joinUrl a folder and a path and compares the result with a full URL written out
// by hand. The rows differ in the slashes where the two parts meet: one on the folder, none, one
// on both sides, or two on both sides.
class TestUrlJoin : public QObject
{
    Q_OBJECT

private slots:
    void oneSlashBetween_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("url");
        QTest::newRow("folder with slash") << "http://h/app/"
                                           << "update.ini"
                                           << "http://h/app/update.ini";
        QTest::newRow("folder without slash") << "http://h/app"
                                              << "update.ini"
                                              << "http://h/app/update.ini";
        QTest::newRow("manifest path") << "http://h/app/1.3.0/"
                                       << "/bin/core.dll"
                                       << "http://h/app/1.3.0/bin/core.dll";
        // The run of slashes where the parts meet shrinks to one, yet the two after "http:" must
        // survive, so collapsing slashes over the whole string would fail.
        QTest::newRow("doubled on both sides") << "http://h/app//"
                                               << "//bin/core.dll"
                                               << "http://h/app/bin/core.dll";
        // Only the seam is touched: the slash ending "1.3.0/" stays.
        QTest::newRow("path keeps its own trailing slash") << "http://h/"
                                                           << "1.3.0/"
                                                           << "http://h/1.3.0/";
    }

    void oneSlashBetween()
    {
        QFETCH(QString, folder);
        QFETCH(QString, path);
        QFETCH(QString, url);
        QCOMPARE(joinUrl(folder, path), url);
    }
};

QTEST_GUILESS_MAIN(TestUrlJoin)
#include "tst_urljoin.moc"
