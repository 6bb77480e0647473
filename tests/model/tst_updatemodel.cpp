// Channel choice of the update model: TCP whenever its server answers, HTTP only as the fall-back
// when enabled, "no channel" otherwise.
#include "model/updatemodel.h"

#include "http/widget.h"
#include "support/filetree.h"
#include "support/testappfolder.h"
#include "support/toolrun.h"
#include "support/updateserverprocess.h"
#include "tcp/updatewidget.h"
#include "ui/resources.h"

#include <QApplication>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

class TestUpdateModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void choosesChannel_data();
    void choosesChannel();
    void tcpCheck_data();
    void tcpCheck();
};

void TestUpdateModel::initTestCase()
{
    initResources();
}

void TestUpdateModel::cleanup()
{
    OwnAppFolder::clean();
}

void TestUpdateModel::choosesChannel_data()
{
    QTest::addColumn<QString>("server");
    // "open" stands for the port of a listening server, "closed" for a port nobody listens on,
    // "open+65536" for the listening port above the 16-bit range.
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("httpEnable"); // empty: key not written
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("channel");
    QTest::addColumn<QString>("checkError");

    const QString noChannel = QStringLiteral("TCP升级服务连接失败");
    // The HTTP check against the closed URL below fails; its failure text names that URL.
    const QString httpFailed = QStringLiteral("httpFailed");
    QTest::newRow("no server, HttpEnable missing: HTTP") << ""
                                                         << "open"
                                                         << "" << 0 << 1 << httpFailed;
    QTest::newRow("port 0: no TCP attempt") << "127.0.0.1"
                                            << "0"
                                            << "true" << 0 << 1 << httpFailed;
    QTest::newRow("port not a number: no TCP attempt") << "127.0.0.1"
                                                       << "abc"
                                                       << "true" << 0 << 1 << httpFailed;
    // The listener never answers the version request: a failed TCP check, not "no update".
    const QString tcpFailed = QStringLiteral("TCP版本检查失败");
    QTest::newRow("reachable: TCP even with HTTP enabled") << "127.0.0.1"
                                                           << "open"
                                                           << "true" << 0 << 0 << tcpFailed;
    QTest::newRow("port above 16 bits: its low 16 bits") << "127.0.0.1"
                                                         << "open+65536"
                                                         << "false" << 0 << 0 << tcpFailed;
    QTest::newRow("unreachable, HTTP enabled: HTTP") << "127.0.0.1"
                                                     << "closed"
                                                     << "1" << 0 << 1 << httpFailed;
    QTest::newRow("unreachable, HTTP disabled: no channel") << "127.0.0.1"
                                                            << "closed"
                                                            << "false" << -1 << 0 << noChannel;
    QTest::newRow("no server, HTTP disabled: no channel") << ""
                                                          << ""
                                                          << "FALSE" << -1 << 0 << noChannel;
}

void TestUpdateModel::choosesChannel()
{
    QFETCH(QString, server);
    QFETCH(QString, port);
    QFETCH(QString, httpEnable);
    QFETCH(int, result);
    QFETCH(int, channel);
    QFETCH(QString, checkError);

    // A listener that accepts but never answers: the TCP check then ends without an update.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    if (port == QLatin1String("open"))
        port = QString::number(listener.serverPort());
    else if (port == QLatin1String("open+65536"))
        port = QString::number(listener.serverPort() + 65536);
    else if (port == QLatin1String("closed"))
        port = QString::number(closedLoopbackPort());

    // The HTTP check fails fast against a closed port, and says so.
    const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(closedLoopbackPort());
    if (checkError == QLatin1String("httpFailed"))
        checkError = QStringLiteral("下载%1update.ini失败").arg(url);
    Settings settings{{"Server/UpdateServer", server}, {"Server/UpdatePort", port}, {"Update/URL", url}};
    if (!httpEnable.isEmpty())
        settings.emplace("Update/HttpEnable", httpEnable);
    OwnAppFolder::writeSystemCfg(settings);

    Widget httpWindow(nullptr);
    UpdateWidget tcpWindow(nullptr);
    CUpdateModel model;
    model.setWidgets(&httpWindow, &tcpWindow);

    QCOMPARE(model.checkVersion(), result);
    QCOMPARE(int(model.currentChannel()), channel);
    QCOMPARE(model.lastErrorText(), checkError);
    if (result == -1)
        return;
    // The chosen channel's window is the one shown.
    model.showWindow();
    QCOMPARE(tcpWindow.isVisible(), channel == UpdateChannelTcp);
    QCOMPARE(httpWindow.isVisible(), channel == UpdateChannelHttp);
}

void TestUpdateModel::tcpCheck_data()
{
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QByteArray>("latestContent");
    QTest::addColumn<int>("result");

    QTest::newRow("installed version is the latest") << "1.0.0" << QByteArray("core 1.0.0") << 0;
    // The server announces the update but lists no file: nothing to download.
    QTest::newRow("update without files") << "1.0.1" << QByteArray("core 1.0.0") << 0;
    QTest::newRow("update with a file") << "2.0.0" << QByteArray("core 2.0.0") << 1;
}

void TestUpdateModel::tcpCheck()
{
    QFETCH(QString, latest);
    QFETCH(QByteArray, latestContent);
    QFETCH(int, result);

    QTemporaryDir releases;
    writeTree(releases.path(), {{"1/latest.txt", latest.toUtf8() + "\n"},
                                {"1/1.0.0/bin/core.dll", "core 1.0.0"},
                                {"1/" + latest + "/bin/core.dll", latestContent}});
    UpdateServerProcess server;
    QVERIFY(server.start({releases.path()}));
    OwnAppFolder::writeSystemCfg({{"Server/UpdateServer", "127.0.0.1"},
                                  {"Server/UpdatePort", QString::number(server.port())},
                                  {"General/Version", "1.0.0"},
                                  {"Paths/Temp", "UpdateTmp/"}});

    Widget httpWindow(nullptr);
    UpdateWidget tcpWindow(nullptr);
    {
        CUpdateModel model;
        model.setWidgets(&httpWindow, &tcpWindow);
        QCOMPARE(model.checkVersion(), result);
        QCOMPARE(int(model.currentChannel()), int(UpdateChannelTcp));
        if (result != 1)
            return;

        // Our TCP window and the driver's own one are both shown; after the download ours closes with it.
        model.showWindow();
        QVERIFY(tcpWindow.isVisible());
        QVERIFY(model.startDownload());
        QWidget *driverWindow = nullptr;
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (window != &tcpWindow && qobject_cast<UpdateWidget *>(window) && window->isVisible())
                driverWindow = window;
        }
        QVERIFY(driverWindow);
        QCOMPARE(readFile(OwnAppFolder::path() + "UpdateTmp/bin/core.dll"), latestContent);
        driverWindow->close();
        QVERIFY(!tcpWindow.isVisible());
    }
}

QTEST_MAIN(TestUpdateModel)
#include "tst_updatemodel.moc"
