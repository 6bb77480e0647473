// Waits for one signal or a time-out in a local event loop, so sockets, timers and repaints keep going.
#pragma once

#include <QObject>

class QEventLoop;
class QTimer;

class AsyncWaiter : public QObject
{
    Q_OBJECT

public:
    explicit AsyncWaiter(QObject *parent = nullptr);
    ~AsyncWaiter() override;

    // true: signalReceived() came during the wait; false: timeoutMs ran out (0 or less waits without limit).
    // A signalReceived() from before the call is discarded.
    bool wait(int timeoutMs);
    void reset();

signals:
    void signalReceived();

private slots:
    void onSignalReceived();

private:
    QEventLoop *eventLoop;
    QTimer *timeoutTimer;
    bool signalled = false;
};
