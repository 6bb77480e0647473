// Runs the real update-server binary (build/bin) and learns its port from its "listening on" line.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

class UpdateServerProcess
{
public:
    UpdateServerProcess() = default;
    ~UpdateServerProcess();
    UpdateServerProcess(const UpdateServerProcess &) = delete;
    UpdateServerProcess &operator=(const UpdateServerProcess &) = delete;

    // Starts the server and waits until it listens (true) or exits (false); --port 0 unless arguments give one.
    bool start(const QStringList &arguments, int timeoutMs = 10000);
    quint16 port() const { return listeningPort; }

    // Waits for the process to end by itself and returns its exit code (-1 when it did not end in time).
    int waitForExit(int timeoutMs = 10000);
    // Everything the server wrote on standard error so far.
    QString errorOutput();
    QString standardOutput() const { return out; }

private:
    QProcess process;
    QString out;
    QString err;
    quint16 listeningPort = 0;
};
