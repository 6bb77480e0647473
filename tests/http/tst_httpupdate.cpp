// CHttpUpdate: runs the window's two check steps, starts its download and passes its result on.
#include "http/httpupdate.h"

#include "base/asyncwaiter.h"
#include "http/widget.h"
#include "support/md5hex.h"
#include "support/nginxfixture.h"
#include "support/testappfolder.h"
#include "ui/resources.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

class TestHttpUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void checksVersionThenManifest_data();
    void checksVersionThenManifest();
    void refusesToCheckWithoutWindow();
    void downloadsAndForwardsTheWindowResult();
    void updateEndRecordsResultAndWakesWaiter();
    void deletesItsWaiter();

private:
    QTemporaryDir www;
    std::unique_ptr<NginxFixture> nginx;
};

void TestHttpUpdate::initTestCase()
{
    initResources();
    QVERIFY(www.isValid());
    QVERIFY(writeIni(www.path() + QStringLiteral("/update.ini"),
                     {{QStringLiteral("Version/Version"), "3.0"}, {QStringLiteral("Version/Folder"), "3.0"}}));
    QVERIFY(writeFile(www.path() + QStringLiteral("/3.0/app.dll"), "new app"));
    QVERIFY(writeFile(www.path() + QStringLiteral("/3.0/md5.txt"), "0de02b6b6f4f0c3d5d4dd1d1b7f0d2d4\t/app.dll\n"));
    nginx = std::make_unique<NginxFixture>(www.path());
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
}

void TestHttpUpdate::init()
{
    OwnAppFolder::clean();
    OwnAppFolder::writeSystemCfg(
        {{QStringLiteral("Update/URL"), nginx->baseUrl()}, {QStringLiteral("Paths/Temp"), "temp"}});
}

void TestHttpUpdate::cleanupTestCase()
{
    OwnAppFolder::clean();
}

void TestHttpUpdate::checksVersionThenManifest_data()
{
    QTest::addColumn<QString>("installedVersion");
    QTest::addColumn<QByteArray>("localManifest");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("expected");

    const QByteArray sameFiles("0de02b6b6f4f0c3d5d4dd1d1b7f0d2d4\t/app.dll\n");
    QTest::newRow("new version, file differs") << "2.0" << QByteArray() << QString() << true;
    QTest::newRow("same version") << "3.0" << QByteArray() << QString() << false;
    QTest::newRow("new version, nothing differs") << "2.0" << sameFiles << QString() << false;
    QTest::newRow("server unreachable") << "2.0" << QByteArray() << "http://127.0.0.1:1/" << false;
}

void TestHttpUpdate::checksVersionThenManifest()
{
    QFETCH(QString, installedVersion);
    QFETCH(QByteArray, localManifest);
    QFETCH(QString, url);
    QFETCH(bool, expected);

    if (!url.isEmpty())
        OwnAppFolder::writeSystemCfg({{QStringLiteral("Update/URL"), url}});
    QVERIFY(writeIni(OwnAppFolder::path() + QStringLiteral("update/update.ini"),
                     {{QStringLiteral("Version/Version"), installedVersion}}));
    if (!localManifest.isEmpty())
        QVERIFY(writeFile(OwnAppFolder::path() + QStringLiteral("md5.txt"), localManifest));

    Widget widget;
    CHttpUpdate adapter;
    adapter.setWidget(&widget);
    QCOMPARE(adapter.checkVersion(), expected);
    QCOMPARE(widget.pendingFiles().isEmpty(), !expected);
}

void TestHttpUpdate::refusesToCheckWithoutWindow()
{
    CHttpUpdate adapter;
    QVERIFY(!adapter.checkVersion());
    QVERIFY(adapter.startDownload());
}

void TestHttpUpdate::downloadsAndForwardsTheWindowResult()
{
    auto widget = std::make_unique<Widget>();
    CHttpUpdate adapter;
    adapter.setWidget(widget.get());
    QSignalSpy forwarded(&adapter, &CHttpUpdate::sigUpdateResult);

    // The served digest is not the file's: the download ends in a failure that the adapter passes on.
    QVERIFY(adapter.checkVersion());
    QVERIFY(adapter.startDownload());
    QVERIFY(forwarded.wait(10000));
    QCOMPARE(forwarded.count(), 1);
    QCOMPARE(forwarded.at(0).at(0).toBool(), false);

    OwnAppFolder::clean();
    OwnAppFolder::writeSystemCfg(
        {{QStringLiteral("Update/URL"), nginx->baseUrl()}, {QStringLiteral("Paths/Temp"), "temp"}});
    QVERIFY(writeFile(www.path() + QStringLiteral("/3.0/md5.txt"), md5Hex("new app").toLatin1() + "\t/app.dll\n"));
    auto second = std::make_unique<Widget>();
    CHttpUpdate next;
    next.setWidget(second.get());
    QSignalSpy succeeded(&next, &CHttpUpdate::sigUpdateResult);
    QVERIFY(next.checkVersion());
    QVERIFY(next.startDownload());
    QVERIFY(succeeded.wait(10000));
    QCOMPARE(succeeded.at(0).at(0).toBool(), true);
    QCOMPARE(readFile(OwnAppFolder::path() + QStringLiteral("temp/app.dll")), QByteArray("new app"));

    second.reset();
    QCOMPARE(succeeded.count(), 2);
    QCOMPARE(succeeded.at(1).at(0).toBool(), false);
}

void TestHttpUpdate::updateEndRecordsResultAndWakesWaiter()
{
    CHttpUpdate adapter;
    QVERIFY(!adapter.result());
    adapter.onUpdateEnd(true);
    QVERIFY(adapter.result());

    auto *waiter = new AsyncWaiter;
    adapter.setWaiter(waiter);
    QTimer::singleShot(0, &adapter, [&adapter]() { adapter.onUpdateEnd(false); });
    QVERIFY(waiter->wait(10000));
    QVERIFY(!adapter.result());
}

void TestHttpUpdate::deletesItsWaiter()
{
    QPointer<AsyncWaiter> first = new AsyncWaiter;
    QPointer<AsyncWaiter> second = new AsyncWaiter;
    {
        CHttpUpdate adapter;
        adapter.setWaiter(first);
        adapter.setWaiter(second);
        QVERIFY(first.isNull());
        QVERIFY(!second.isNull());
    }
    QVERIFY(second.isNull());
}

QTEST_MAIN(TestHttpUpdate)
#include "tst_httpupdate.moc"
