#include "http/httpupdate.h"

#include "base/asyncwaiter.h"
#include "http/widget.h"

CHttpUpdate::CHttpUpdate(QObject *parent) : QObject(parent) {}

CHttpUpdate::~CHttpUpdate()
{
    delete waiter;
}

void CHttpUpdate::setWidget(Widget *window)
{
    widget = window;
    if (widget)
        connect(widget, &Widget::sigUpdateResult, this, &CHttpUpdate::sigUpdateResult);
}

void CHttpUpdate::setWaiter(AsyncWaiter *asyncWaiter)
{
    // Setting the same waiter again must not delete it and then keep the dead pointer.
    if (waiter == asyncWaiter)
        return;
    delete waiter;
    waiter = asyncWaiter;
}

bool CHttpUpdate::checkVersion()
{
    lastCheckFailure.clear();
    if (!widget)
        return false;
    // The manifest is checked only if the version file calls for an update, and its answer then
    // replaces the first one.
    int rc = widget->checkVersionFile();
    if (rc == UpdateNeeded)
        rc = widget->checkManifest();
    if (rc == DownloadFailed || rc == VersionUnreadable)
        lastCheckFailure = widget->lastErrorText();
    return rc == UpdateNeeded;
}

bool CHttpUpdate::startDownload()
{
    // A release that only drops files has nothing to fetch, and the window reports at once: from the event
    // loop then, as after a download, where the completion sequence expects the result.
    if (widget && widget->pendingFiles().isEmpty())
        QMetaObject::invokeMethod(widget, &Widget::startDownload, Qt::QueuedConnection);
    else if (widget)
        widget->startDownload();
    return true;
}

void CHttpUpdate::onUpdateEnd(bool bSuccess)
{
    // Stored before the waiter is woken, so that whoever it wakes can already read the result.
    lastResult = bSuccess;
    if (waiter)
        emit waiter->signalReceived();
}
