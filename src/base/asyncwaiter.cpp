/*
 * Blocks the caller in a nested event loop that either the signal or the single-shot timer quits.
 * Only the signal's slot sets the flag, so the flag tells a signal from a time-out.
 */
#include "base/asyncwaiter.h"

#include <QEventLoop>
#include <QTimer>

AsyncWaiter::AsyncWaiter(QObject *parent)
    : QObject(parent), eventLoop(new QEventLoop(this)), timeoutTimer(new QTimer(this))
{
    timeoutTimer->setSingleShot(true);
    connect(timeoutTimer, &QTimer::timeout, eventLoop, &QEventLoop::quit);
    connect(this, &AsyncWaiter::signalReceived, this, &AsyncWaiter::onSignalReceived);
}

AsyncWaiter::~AsyncWaiter()
{
    if (eventLoop->isRunning())
        eventLoop->quit();
}

bool AsyncWaiter::wait(int timeoutMs)
{
    if (signalled)
        reset();
    if (timeoutMs > 0)
        timeoutTimer->start(timeoutMs);
    eventLoop->exec();
    // Read before reset() clears the flag.
    const bool result = signalled;
    reset();
    return result;
}

// Called during a wait, this ends it with false.
void AsyncWaiter::reset()
{
    signalled = false;
    if (timeoutTimer->isActive())
        timeoutTimer->stop();
    if (eventLoop->isRunning())
        eventLoop->quit();
}

void AsyncWaiter::onSignalReceived()
{
    signalled = true;
    if (eventLoop->isRunning())
        eventLoop->quit();
}
