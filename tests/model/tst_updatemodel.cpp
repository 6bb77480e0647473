// Channel choice of the update model: TCP whenever its server answers, HTTP only as the fall-back
// when enabled, "no channel" otherwise.
#include "model/updatemodel.h"

#include "http/widget.h"
#include "support/testappfolder.h"
#include "tcp/updatewidget.h"

#include <QTcpServer>
#include <QTest>

class TestUpdateModel : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void choosesChannel_data();
    void choosesChannel();

private:
    static quint16 closedPort();
};

void TestUpdateModel::cleanup()
{
    OwnAppFolder::clean();
}

quint16 TestUpdateModel::closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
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
    QTest::newRow("no server, HttpEnable missing: HTTP") << "" << "open" << "" << 0 << 1 << "";
    QTest::newRow("port 0: no TCP attempt") << "127.0.0.1" << "0" << "true" << 0 << 1 << "";
    QTest::newRow("port not a number: no TCP attempt") << "127.0.0.1" << "abc" << "true" << 0 << 1 << "";
    QTest::newRow("reachable: TCP even with HTTP enabled") << "127.0.0.1" << "open" << "true" << 0 << 0 << "";
    QTest::newRow("port above 16 bits: its low 16 bits") << "127.0.0.1" << "open+65536" << "false" << 0 << 0 << "";
    QTest::newRow("unreachable, HTTP enabled: HTTP") << "127.0.0.1" << "closed" << "1" << 0 << 1 << "";
    QTest::newRow("unreachable, HTTP disabled: no channel")
        << "127.0.0.1" << "closed" << "false" << -1 << 0 << noChannel;
    QTest::newRow("no server, HTTP disabled: no channel") << "" << "" << "FALSE" << -1 << 0 << noChannel;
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
        port = QString::number(closedPort());

    Settings settings{{"Server/UpdateServer", server},
                      {"Server/UpdatePort", port},
                      // The HTTP check fails fast against a closed port.
                      {"Update/URL", QStringLiteral("http://127.0.0.1:%1/").arg(closedPort())}};
    if (!httpEnable.isEmpty())
        settings.emplace("Update/HttpEnable", httpEnable);
    OwnAppFolder::writeSystemCfg(settings);

    Widget httpWindow(nullptr);
    UpdateWidget tcpWindow(nullptr);
    CUpdateModel model;
    model.setWidgets(&httpWindow, &tcpWindow);

    QCOMPARE(model.checkVersion(), result);
    QCOMPARE(int(model.currentChannel()), channel);
    QCOMPARE(model.lastCheckError(), checkError);
    if (result == -1)
        return;
    // The chosen channel's window is the one shown.
    model.showWindow();
    QCOMPARE(tcpWindow.isVisible(), channel == UpdateChannelTcp);
    QCOMPARE(httpWindow.isVisible(), channel == UpdateChannelHttp);
}

QTEST_MAIN(TestUpdateModel)
#include "tst_updatemodel.moc"
