// The adapter through which the update model drives the HTTP window: check, start, result.
#pragma once

#include <QObject>
#include <QString>

class AsyncWaiter;
class Widget;

class CHttpUpdate : public QObject
{
    Q_OBJECT

public:
    explicit CHttpUpdate(QObject *parent = nullptr);
    ~CHttpUpdate() override;

    void setWidget(Widget *window);
    // Takes ownership; onUpdateEnd wakes it. A previous waiter is deleted.
    void setWaiter(AsyncWaiter *asyncWaiter);

    bool checkVersion();
    bool startDownload();

    bool result() const { return lastResult; }
    // Why the last check could not tell whether an update exists (a download or the version file failed);
    // empty when it could.
    QString lastErrorText() const { return lastCheckFailure; }

signals:
    void sigUpdateResult(bool bSuccess);

public slots:
    void onUpdateEnd(bool bSuccess);

private:
    Widget *widget = nullptr;
    AsyncWaiter *waiter = nullptr;
    bool lastResult = false;
    QString lastCheckFailure;
};
