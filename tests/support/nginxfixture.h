// Debian's nginx serving one folder on a free port of 127.0.0.1, configured in a temporary folder and
// stopped with the fixture.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class NginxFixture
{
public:
    explicit NginxFixture(const QString &rootFolder);
    ~NginxFixture();
    NginxFixture(const NginxFixture &) = delete;
    NginxFixture &operator=(const NginxFixture &) = delete;

    bool isRunning() const { return running; }
    quint16 port() const { return serverPort; }
    // "http://127.0.0.1:<port>/"
    QString baseUrl() const;
    // The request lines served so far ("GET /app/update.ini HTTP/1.1"), oldest first.
    QStringList requestLines() const;
    // Why the start failed: nginx's own error output and log.
    QString errorText() const { return error; }

private:
    bool start(const QString &rootFolder);

    QTemporaryDir dir;
    QProcess process;
    quint16 serverPort = 0;
    bool running = false;
    QString error;
};
