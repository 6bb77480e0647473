// Debian's nginx serving one folder on a free port of 127.0.0.1, configured in a temporary folder and
// stopped with the fixture; it can be stopped and started again on the same port, and logs each request with
// its Range header; optionally it serves the folder over TLS too, on a second port.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class NginxFixture
{
public:
    // The https listener: nginx's certificate (PEM, the chain it sends) and key, and lines of nginx configuration
    // for the server block, which both listeners share (a location that answers otherwise, say).
    struct TlsListener
    {
        QString certificateFile;
        QString keyFile;
        QString serverConfig;
    };

    // limitRate, when given, is nginx's limit_rate for every answer ("64k": bytes per second).
    explicit NginxFixture(const QString &rootFolder, const QString &limitRate = QString());
    NginxFixture(const QString &rootFolder, const TlsListener &tls);
    ~NginxFixture();
    NginxFixture(const NginxFixture &) = delete;
    NginxFixture &operator=(const NginxFixture &) = delete;

    bool isRunning() const { return running; }
    quint16 port() const { return serverPort; }
    // "http://127.0.0.1:<port>/"
    QString baseUrl() const;
    // "https://127.0.0.1:<port>/" of the TLS listener.
    QString tlsBaseUrl() const;
    // The request lines served so far ("GET /app/update.ini HTTP/1.1"), oldest first.
    QStringList requestLines() const;
    // Why the start failed: nginx's own error output and log.
    QString errorText() const { return error; }

    // Ends nginx, cutting every transfer in flight.
    void stop();
    // Starts it again on the same port.
    bool startAgain(const QString &limitRate = QString());
    // One line per request served so far: the request line, its Range header in quotes ("-" when none) and
    // the status ("GET /app/x HTTP/1.1 \"bytes=10-\" 206"), oldest first.
    QStringList servedLines() const;
    // How many connections the requests served so far came over.
    int connectionsServed() const;

private:
    void startOnFreePorts();
    bool start();

    QTemporaryDir dir;
    QString root;
    QString rate;
    TlsListener tlsListener;
    QProcess process;
    quint16 serverPort = 0;
    quint16 tlsPort = 0;
    bool running = false;
    QString error;
};
