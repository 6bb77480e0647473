// Chooses the channel of a run (TCP when its server answers, else HTTP when enabled), runs its check,
// shows its window, starts its download and passes its result on.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class DownloadSession;
class Widget;
class UpdateWidget;
class CTCPUpdate;
class CHttpUpdate;
class ReleaseCheck;

enum UpdateChannel {
    UpdateChannelTcp = 0,
    UpdateChannelHttp = 1,
};

class CUpdateModel : public QObject
{
    Q_OBJECT

public:
    explicit CUpdateModel(QObject *parent = nullptr);
    ~CUpdateModel() override;

    void setWidgets(Widget *httpWindow, UpdateWidget *tcpWindow);

    // 1: files must be downloaded; 0: nothing to download (or the check did not complete);
    // -1: no channel (checkError holds the reason).
    int checkVersion();
    void showWindow();
    bool startDownload();

    UpdateChannel currentChannel() const { return channel; }
    // The version that the chosen channel's check offered (the TCP reply's, the HTTP version file's).
    QString offeredVersion() const;
    QString lastErrorText() const { return checkError; }
    // The files of the installed release that the offered one no longer holds (relative to the application
    // folder), as the chosen channel learnt them; for a signed release only those the installed signed manifest
    // (or, over HTTP, the installed md5.txt) listed and the new manifest does not.
    QStringList droppedFiles() const;
    // Why the download failed: the signature check's refusal, else what the channel last reported.
    QString downloadFailureText() const;
    // The run's check against the publisher's signed release ([Update] PublicKey).
    ReleaseCheck &releaseCheck() { return *signedRelease; }

signals:
    void sigUpdateResult(bool bSuccess);
    // The chosen channel has started its download session.
    void sigDownloadStarted(DownloadSession *session);

private:
    bool probeTcpServer(const QString &server, quint16 port);
    int checkTcp();
    int checkHttp();

    UpdateChannel channel = UpdateChannelTcp;
    QString checkError;
    QDeadlineTimer checkDeadline{QDeadlineTimer::Forever};
    CTCPUpdate *tcpUpdate = nullptr;
    CHttpUpdate *httpUpdate = nullptr;
    Widget *httpWidget = nullptr;
    UpdateWidget *tcpWidget = nullptr;
    std::unique_ptr<ReleaseCheck> signedRelease;
    QByteArray installationIdentity;
};
