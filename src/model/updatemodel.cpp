#include "model/updatemodel.h"

#include "base/logging.h"
#include "base/workfolders.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "download/downloadsession.h"
#include "fileops/droppedfiles.h"
#include "http/httpupdate.h"
#include "http/widget.h"
#include "release/installationidentity.h"
#include "release/releasecheck.h"
#include "tcp/tcpclient.h"
#include "tcp/tcpupdate.h"
#include "tcp/updatewidget.h"

#include <QCoreApplication>
#include <QFile>

namespace {

constexpr quint16 ProbeTimeoutMs = 500;

QStringList pathsOf(const ReleaseManifest &manifest)
{
    QStringList paths;
    for (const ReleaseFile &file : manifest.files)
        paths.append(file.path);
    return paths;
}

// The installed signed manifest, verified when it was installed: the record of what the installation holds.
bool readInstalledManifest(ReleaseManifest &manifest)
{
    QFile file(QCoreApplication::applicationDirPath() + QLatin1Char('/') + release::ManifestPath);
    QString error;
    return file.open(QIODevice::ReadOnly) && file.size() <= release::MaxManifestBytes &&
           release::parseManifest(file.readAll(), manifest, error);
}

} // namespace

CUpdateModel::CUpdateModel(QObject *parent) : QObject(parent), signedRelease(std::make_unique<ReleaseCheck>()) {}

CUpdateModel::~CUpdateModel()
{
    delete httpUpdate;
    httpUpdate = nullptr;
    delete tcpUpdate;
    tcpUpdate = nullptr;
}

void CUpdateModel::setWidgets(Widget *httpWindow, UpdateWidget *tcpWindow)
{
    httpWidget = httpWindow;
    tcpWidget = tcpWindow;
    if (httpWidget)
        connect(httpWidget, &Widget::sigDownloadStarted, this, &CUpdateModel::sigDownloadStarted);
}

int CUpdateModel::checkVersion()
{
    checkError.clear();

    const ConfigStore &config = ConfigStore::instance();
    // Every check starts afresh, against the installation as it is now.
    signedRelease->configure(config.publicKey(),
                             WorkFolders::fromConfig(config, QCoreApplication::applicationDirPath() + QLatin1Char('/')),
                             config.projectType(), config.currentVersion());
    if (!signedRelease->isActive())
        logWarn(QStringLiteral("未设置[Update] PublicKey: 更新不做签名验证"));
    // Made at the first run and kept: which staged releases this installation is offered.
    installationIdentity = rollout::installationIdentity(QCoreApplication::applicationDirPath() + QLatin1Char('/'));

    // However a server trickles its answers, the whole check ends by then as a failed one.
    checkDeadline = QDeadlineTimer(config.checkTimeoutMs());
    const QString server = config.updateServer();
    const quint16 port = config.updatePortNumber();
    const QString address = server + QLatin1Char(':') + QString::number(port);
    // The log says which channel the run uses and why: a new installation's first question.
    QString whyNotTcp;
    if (server.isEmpty())
        whyNotTcp = QStringLiteral("No TCP server configured");
    else if (port == 0)
        whyNotTcp = QStringLiteral("[Server] UpdatePort \"%1\" names no port").arg(config.updatePort());
    else if (probeTcpServer(server, port)) {
        logInfo(QStringLiteral("Using TCP server ") + address);
        return checkTcp();
    } else {
        whyNotTcp = QStringLiteral("TCP server %1 not reachable").arg(address);
    }

    if (config.isHttpEnabled()) {
        logInfo(whyNotTcp + QStringLiteral(", using HTTP"));
        if (config.updateEntry(texts::Url).isEmpty())
            logWarn(QStringLiteral("[Update] URL is empty: there is no HTTP server to ask"));
        return checkHttp();
    }

    logInfo(whyNotTcp + QStringLiteral(", HTTP disabled"));
    checkError = QStringLiteral("TCP升级服务连接失败");
    return -1;
}

bool CUpdateModel::probeTcpServer(const QString &server, quint16 port)
{
    // The probe only asks whether the server answers; the driver opens its own connection.
    auto *probe = new QUpdateTcpClient(this);
    const bool reachable = probe->connectToServer(server, port, ProbeTimeoutMs);
    delete probe;
    return reachable;
}

int CUpdateModel::checkTcp()
{
    channel = UpdateChannelTcp;
    delete tcpUpdate;
    tcpUpdate = new CTCPUpdate();
    tcpUpdate->setReleaseCheck(signedRelease.get());
    tcpUpdate->setInstallationIdentity(installationIdentity);
    connect(tcpUpdate, &CTCPUpdate::sigUpdateResult, this, &CUpdateModel::sigUpdateResult);
    connect(tcpUpdate, &CTCPUpdate::sigDownloadStarted, this, &CUpdateModel::sigDownloadStarted);
    if (tcpWidget) {
        // The driver's window lies over ours: they close together, so that neither is left on its own.
        UpdateWidget *driverWindow = tcpUpdate->progressDisplay();
        connect(driverWindow, &UpdateWidget::closed, tcpWidget, &QWidget::close);
        connect(tcpWidget, &UpdateWidget::closed, driverWindow, &QWidget::close);
        // Our window asks the same cancel question as the driver's; a confirmed cancel must not be lost.
        connect(tcpWidget, &UpdateWidget::sigCancelConfirmed, tcpUpdate, &CTCPUpdate::requestCancel);
    }
    tcpUpdate->setCheckDeadline(checkDeadline);
    if (!tcpUpdate->checkVersion()) {
        // A check that failed is no "no update": the controller reports it as a failure.
        checkError = tcpUpdate->lastErrorText();
        return 0;
    }
    // A reply that announces an update but lists no file has nothing to download: no update, unless the
    // release drops files.
    tcpUpdate->setReleaseDropsFiles(!droppedFiles().isEmpty());
    return tcpUpdate->files().isEmpty() && droppedFiles().isEmpty() ? 0 : 1;
}

int CUpdateModel::checkHttp()
{
    delete httpUpdate;
    httpUpdate = new CHttpUpdate(this);
    channel = UpdateChannelHttp;
    httpUpdate->setWidget(httpWidget);
    if (httpWidget) {
        httpWidget->setReleaseCheck(signedRelease.get());
        httpWidget->setInstallationIdentity(installationIdentity);
    }
    connect(httpUpdate, &CHttpUpdate::sigUpdateResult, this, &CUpdateModel::sigUpdateResult);
    if (httpWidget)
        httpWidget->setCheckDeadline(checkDeadline);
    const bool found = httpUpdate->checkVersion();
    // A check that failed is no "no update": the controller reports it as a failure.
    checkError = httpUpdate->lastErrorText();
    return found ? 1 : 0;
}

QString CUpdateModel::offeredVersion() const
{
    if (channel == UpdateChannelTcp)
        return tcpUpdate ? tcpUpdate->offeredVersion() : QString();
    return httpWidget ? httpWidget->offeredVersion() : QString();
}

QStringList CUpdateModel::droppedFiles() const
{
    const QStringList byChannel = channel == UpdateChannelTcp
                                      ? (tcpUpdate ? tcpUpdate->droppedFiles() : QStringList())
                                      : (httpWidget ? httpWidget->droppedFiles() : QStringList());
    if (!signedRelease->hasManifest())
        return byChannel;
    // A signed release: what its verified manifest lists stays, and only what the installation's own record
    // listed goes, never what a server says on its own.
    const QStringList kept = pathsOf(signedRelease->manifest());
    ReleaseManifest installed;
    if (readInstalledManifest(installed))
        return fileops::droppedFiles(pathsOf(installed), kept);
    return channel == UpdateChannelHttp ? fileops::droppedFiles(byChannel, kept) : QStringList();
}

QString CUpdateModel::downloadFailureText() const
{
    if (signedRelease->hasFailed())
        return signedRelease->failure();
    if (channel == UpdateChannelTcp)
        return tcpUpdate && tcpUpdate->tcpClient() ? tcpUpdate->tcpClient()->lastErrorText() : QString();
    return httpWidget ? httpWidget->lastErrorText() : QString();
}

void CUpdateModel::showWindow()
{
    QWidget *window = nullptr;
    if (channel == UpdateChannelTcp)
        window = tcpWidget;
    else if (channel == UpdateChannelHttp)
        window = httpWidget;
    if (window)
        window->show();
}

bool CUpdateModel::startDownload()
{
    if (channel == UpdateChannelTcp) {
        if (!tcpUpdate)
            return false;
        const bool downloaded = tcpUpdate->startDownload();
        // The whole download ran inside that call; from now on our window closes on its button or Escape too.
        if (tcpWidget)
            tcpWidget->setPhaseEnded(true);
        return downloaded;
    }
    if (channel == UpdateChannelHttp)
        return httpUpdate ? httpUpdate->startDownload() : false;
    return false;
}
