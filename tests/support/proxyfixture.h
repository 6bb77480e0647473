// Debian's tinyproxy on a free port of 127.0.0.1, configured in a temporary folder, in the foreground and
// stopped with the fixture: an open proxy, one that asks for a password, or one that refuses loopback clients.
#pragma once

#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// Unsets the proxy variables of this process (http_proxy, HTTPS_PROXY, no_proxy, ... in both cases), which the
// programs it starts inherit.
void clearProxyVariables();

class ProxyFixture
{
public:
    struct Options
    {
        // Basic authentication when user is not empty.
        QString user;
        QString password;
        // Answers every client of 127.0.0.1 with 403.
        bool refusesLoopback = false;
        // The ports CONNECT may reach (tinyproxy allows every port when none is listed).
        QList<quint16> connectPorts;
    };

    // An open proxy.
    ProxyFixture();
    explicit ProxyFixture(const Options &options);
    ~ProxyFixture();
    ProxyFixture(const ProxyFixture &) = delete;
    ProxyFixture &operator=(const ProxyFixture &) = delete;

    bool isRunning() const { return running; }
    quint16 port() const { return proxyPort; }
    // "http://127.0.0.1:<port>"
    QString address() const;
    // The address with user and password in it: "http://user:password@127.0.0.1:<port>".
    QString addressWith(const QString &user, const QString &password) const;
    // The requests the proxy took ("GET http://127.0.0.1:8080/app/update.ini HTTP/1.1", "CONNECT 127.0.0.1:8443
    // HTTP/1.1"), oldest first.
    QStringList requestLines() const;
    // Why the start failed: tinyproxy's own output and log.
    QString errorText() const { return error; }

    void stop();

private:
    bool start();

    Options options;
    QTemporaryDir dir;
    QProcess process;
    quint16 proxyPort = 0;
    bool running = false;
    QString error;
};
