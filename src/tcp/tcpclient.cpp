#include "tcp/tcpclient.h"

#include "base/asyncwaiter.h"
#include "base/logging.h"
#include "config/configstore.h"
#include "release/releasecheck.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>

namespace {

constexpr int ReceiveBufferReserve = 1024;
// The most taken off the socket at once. The socket is unbuffered: while the GUI thread is held up (a question box,
// a slow handler) nothing is read, and TCP holds back the server, instead of the whole file piling up in memory.
constexpr qint64 SocketReadBufferBytes = 4 * 1024 * 1024;
// What a read asks for when the system announces nothing: enough for whatever came since.
constexpr qint64 MinReadBytes = 64 * 1024;
constexpr int DefaultConnectTimeoutMs = 1000;

QString notConnectedText()
{
    return QStringLiteral("未连接到服务器");
}

} // namespace

QUpdateTcpClient::QUpdateTcpClient(QObject *parent)
    : QObject(parent), socket(new QTcpSocket(this)), heartbeatTimer(new QTimer(this)), idleTimer(new QTimer(this))
{
    qRegisterMetaType<VersionInfo>("VersionInfo");
    qRegisterMetaType<uint32_t>("uint32_t");
    receiveBuffer.reserve(ReceiveBufferReserve);
    idleTimer->setSingleShot(true);

    connect(socket, &QTcpSocket::connected, this, &QUpdateTcpClient::onConnected);
    connect(socket, &QTcpSocket::disconnected, this, &QUpdateTcpClient::onDisconnected);
    connect(socket, &QTcpSocket::errorOccurred, this, &QUpdateTcpClient::onError);
    connect(socket, &QTcpSocket::readyRead, this, &QUpdateTcpClient::onReadyRead);
    connect(heartbeatTimer, &QTimer::timeout, this, &QUpdateTcpClient::onHeartbeatTimeout);
}

QUpdateTcpClient::~QUpdateTcpClient()
{
    if (heartbeatActive)
        heartbeatTimer->stop();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->disconnectFromHost();
    connectionState = StateDisconnected;
}

bool QUpdateTcpClient::connectToServer(const QString &host, quint16 port)
{
    return connectToServer(host, port, DefaultConnectTimeoutMs);
}

bool QUpdateTcpClient::connectToServer(const QString &host, quint16 port, quint16 timeoutMs)
{
    if (connectionState == StateConnecting || connectionState == StateConnected) {
        lastError = QStringLiteral("已经连接或正在连接中");
        return false;
    }
    // After an error the socket may still hang on to the old connection; a new one starts clean, and no byte
    // or transfer of the old one may leak into it.
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->abort();
    dropReceived();
    resetTransfer();
    connectionState = StateConnecting;
    // Unbuffered: received bytes go from the system straight into receiveBuffer, without a copy in between.
    socket->connectToHost(host, port, QIODevice::ReadWrite | QIODevice::Unbuffered, QAbstractSocket::AnyIPProtocol);
    const bool isUp = socket->waitForConnected(timeoutMs);
    if (!isUp && connectionState == StateConnecting) {
        // The wait ran out and the socket reported nothing: the attempt is over, and a later one must not be
        // refused as "already connecting".
        socket->abort();
        connectionState = StateError;
    }
    return isUp;
}

bool QUpdateTcpClient::isConnected() const
{
    return connectionState == StateConnected && socket->state() == QAbstractSocket::ConnectedState;
}

void QUpdateTcpClient::setHeartbeatInterval(int ms)
{
    heartbeatInterval = ms;
    if (heartbeatTimer->isActive())
        heartbeatTimer->start(heartbeatInterval);
}

void QUpdateTcpClient::onConnected()
{
    // A request is one small packet, and the reply is awaited: Nagle would hold it back for an acknowledgement.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connectionState = StateConnected;
    emit connected();
    if (!heartbeatActive) {
        heartbeatActive = true;
        heartbeatTimer->start(heartbeatInterval);
    }
}

void QUpdateTcpClient::onDisconnected()
{
    connectionState = StateDisconnected;
    if (heartbeatActive) {
        heartbeatActive = false;
        heartbeatTimer->stop();
    }
    emit disconnected();
}

void QUpdateTcpClient::onError(QAbstractSocket::SocketError)
{
    lastError = socket->errorString();
    connectionState = StateError;
    emit errorOccurred(lastError);
}

void QUpdateTcpClient::onHeartbeatTimeout()
{
    if (connectionState == StateConnected)
        sendPacket(CmdHeartbeat, makeHeartbeat(QDateTime::currentMSecsSinceEpoch()));
}

void QUpdateTcpClient::onReadyRead()
{
    // The socket does not announce data again while this handler runs, and the handlers of the signals sent
    // from here may spin nested event loops; so take whatever has arrived meanwhile before returning.
    // The socket is unbuffered: bytes wait in the system until read here, and only a read finds out that the
    // server has closed the connection, so it reads until a read brings nothing.
    while (socket->isOpen()) {
        const qint64 waiting = socket->bytesAvailable();
        const qint64 available = waiting > 0 ? qMin(waiting, SocketReadBufferBytes) : MinReadBytes;
        const int oldSize = receiveBuffer.size();
        receiveBuffer.resize(oldSize + static_cast<int>(available));
        const qint64 got = socket->read(receiveBuffer.data() + oldSize, available);
        receiveBuffer.resize(oldSize + static_cast<int>(qMax<qint64>(got, 0)));
        if (got < 0) {
            // An unbuffered socket that finds the connection closed or broken at a read drops it without a
            // signal: report it as the socket reports it otherwise.
            onError(socket->error());
            onDisconnected();
            break;
        }
        if (got == 0)
            break;
        dispatchReceived();
    }
}

void QUpdateTcpClient::receiveBytes(const QByteArray &bytes)
{
    receiveBuffer.append(bytes);
    dispatchReceived();
}

void QUpdateTcpClient::dispatchReceived()
{
    while (processPacket()) {
    }
    // At most the head of one unfinished packet is left to move.
    if (readOffset >= receiveBuffer.size()) {
        dropReceived();
    } else if (readOffset > 0) {
        receiveBuffer.remove(0, readOffset);
        readOffset = 0;
    }
}

bool QUpdateTcpClient::sendPacket(quint32 command, const QByteArray &payload)
{
    if (!isConnected())
        return false;
    const quint32 projectType = static_cast<quint32>(ConfigStore::instance().projectType());
    // One write, so that the packet leaves in one segment.
    const QByteArray packet = makePacket(command, payload, projectType);
    if (socket->write(packet) < packet.size())
        return false;
    // Unbuffered, the write went to the system at once; only what it did not take waits to be flushed.
    return socket->bytesToWrite() == 0 || socket->flush();
}

bool QUpdateTcpClient::processPacket()
{
    const char *head = receiveBuffer.constData() + readOffset;
    PacketHeader header;
    switch (peekFrame(head, receiveBuffer.size() - readOffset, MaxPacketLength, header)) {
    case FrameStatus::Incomplete:
        return false;
    case FrameStatus::BadMagic:
        dropReceived();
        return false;
    case FrameStatus::TooLong:
        dropReceived();
        reportError(QStringLiteral("数据包长度超出上限(%1 字节)，连接已断开").arg(header.length));
        socket->abort();
        return false;
    case FrameStatus::Complete:
        break;
    }
    const int total = PacketHeaderSize + static_cast<int>(header.length);

    // A view into the buffer, consumed before dispatch: the parsers copy what they keep, so the handlers of the
    // signals below may do anything, even start a new connection.
    const QByteArray payload = QByteArray::fromRawData(head + PacketHeaderSize, static_cast<int>(header.length));
    readOffset += total;

    switch (header.command) {
    case CmdHeartbeatReply:
        emit heartbeatReceived();
        break;
    case CmdVersionReply:
        emit versionChecked(parseVersionReply(payload));
        break;
    case CmdFileData:
        handleFileData(payload);
        break;
    case CmdError:
        reportError(QStringLiteral("服务器返回错误"));
        break;
    default:
        break;
    }
    return true;
}

void QUpdateTcpClient::handleFileData(const QByteArray &payload)
{
    if (payload.size() < FileDataHeaderSize) {
        const QString text = QStringLiteral("网络数据包格式错误: 文件数据包只有 %1 字节").arg(payload.size());
        const FileItem blamed = downloadPending ? pendingFile : FileItem{currentFilePath, currentFileName};
        lastError = text;
        emit sigFileDownloadError(blamed.filePath, blamed.fileName, text);
        return;
    }
    // The block stays in the receive buffer: it is handed to the sink from there, not copied.
    const FileDataPacket p = parseFileData(QByteArray::fromRawData(payload.constData(), FileDataHeaderSize));
    const QByteArray block =
        QByteArray::fromRawData(payload.constData() + FileDataHeaderSize, payload.size() - FileDataHeaderSize);

    if (currentFileName.isEmpty() || currentFileName != p.fileName) {
        currentFilePath = p.filePath;
        currentFileName = p.fileName;
        currentFileSize = p.fileSize;
        receivedBytes = 0;
        dataBytes = 0;
        // Only the file asked for is stored; a new transfer of it starts the file from its first byte.
        // Once the sink has refused it, the rest of this attempt's stream is not stored: the refusal stands.
        storing = downloadPending && sink && !sinkRefused && p.filePath == pendingFile.filePath &&
                  p.fileName == pendingFile.fileName;
        logInfo(QStringLiteral("开始接收文件传输: %1 (大小: %2 字节)").arg(p.fileName).arg(p.fileSize));
        emit sigFileDownloadProgress(p.filePath, p.fileName, 0, p.fileSize);
        if (storing && !takeVerdict(sink->beginBody(BodyStart{0, p.fileSize, false, QByteArray()}), block.size()))
            return;
        // During a signed download a file that is not in the release is the server's own idea: nothing more of
        // this stream is taken.
        const QString path = ReleaseCheck::joinTcpPath(p.filePath, p.fileName);
        if (!storing && downloadPending && releaseCheck && releaseCheck->isActive() &&
            (!releaseCheck->hasManifest() || !releaseCheck->manifest().find(path))) {
            releaseCheck->fail(QStringLiteral("文件未列在发布清单中: ") + path);
            refuseTransfer(releaseCheck->failure());
            return;
        }
    }

    logInfo(QStringLiteral("收到文件数据块: %1 (大小: %2, 是否结束: %3)")
                .arg(currentFileName)
                .arg(p.blockSize)
                .arg(p.isLast ? QStringLiteral("是") : QStringLiteral("否")));

    if (storing && !takeVerdict(sink->appendBody(block), block.size()))
        return;
    dataBytes += static_cast<quint64>(block.size());
    receivedBytes += p.blockSize;
    if (idleTimer->isActive() && storing)
        idleTimer->start();
    const quint64 percent =
        currentFileSize == 0 ? 0 : static_cast<quint64>(receivedBytes) * 100u / static_cast<quint64>(currentFileSize);
    logInfo(QStringLiteral("文件传输进度: %1 (%2/%3 字节, %4%)")
                .arg(currentFileName)
                .arg(receivedBytes)
                .arg(currentFileSize)
                .arg(percent));
    emit sigFileDownloadProgress(currentFilePath, currentFileName, receivedBytes, currentFileSize);

    if (p.isLast) {
        if (storing && !takeVerdict(sink->endBody(), 0))
            return;
        logInfo(QStringLiteral("文件传输完成: %1").arg(currentFileName));
        emit sigFileDownloadCompleted(currentFilePath, currentFileName);
        resetTransfer();
    }
}

bool QUpdateTcpClient::takeVerdict(BodyVerdict verdict, int blockBytes)
{
    if (verdict == BodyVerdict::Stored)
        return true;
    sinkRefused = true;
    if (verdict == BodyVerdict::Refused) {
        refuseTransfer(sink->refusalText());
        return false;
    }
    const FileItem broken{currentFilePath, currentFileName};
    QString text;
    switch (verdict) {
    case BodyVerdict::TooLarge:
    case BodyVerdict::Short:
        // Data that outgrows the announced size, or a last block that ends short of it, would leave a broken
        // file that passes for a complete one; an endless stream would fill the disk.
        text = QStringLiteral("网络数据包格式错误: %1/%2 声明 %3 字节, 收到 %4 字节")
                   .arg(broken.filePath, broken.fileName)
                   .arg(currentFileSize)
                   .arg(dataBytes + static_cast<quint64>(blockBytes));
        break;
    case BodyVerdict::WriteFailed:
        text = QStringLiteral("Failed to save file data: %1/%2").arg(broken.filePath, broken.fileName);
        break;
    default:
        text = sink->refusalText();
        break;
    }
    resetTransfer();
    lastError = text;
    emit sigFileDownloadError(broken.filePath, broken.fileName, text);
    return false;
}

VersionInfo QUpdateTcpClient::checkVersion(const VersionRequest &request, int timeoutMs)
{
    // The check reports only what failed in it, not what an earlier exchange left behind.
    lastError.clear();
    if (!isConnected()) {
        reportError(notConnectedText());
        return VersionInfo();
    }
    AsyncWaiter waiter;
    VersionInfo result;
    connect(this, &QUpdateTcpClient::versionChecked, &waiter, [&](const VersionInfo &info) {
        result = info;
        emit waiter.signalReceived();
    });
    connect(this, &QUpdateTcpClient::errorOccurred, &waiter, [&] { emit waiter.signalReceived(); });

    if (!sendPacket(CmdVersionCheck, serializeVersionRequest(request))) {
        reportError(QStringLiteral("发送版本检查请求失败"));
        return VersionInfo();
    }
    if (!waiter.wait(timeoutMs)) {
        // No reply came: other traffic meanwhile (a stray file-data packet) is not why the check failed.
        lastError.clear();
        return VersionInfo();
    }
    return result;
}

bool QUpdateTcpClient::downloadFile(const FileItem &file, int timeoutMs)
{
    if (!isConnected()) {
        reportError(notConnectedText());
        return false;
    }
    AsyncWaiter waiter;
    const FileItem wanted = file;
    bool done = false;
    bool abandoned = false;
    bool idleExpired = false;
    const auto isWanted = [&wanted](const QString &path, const QString &name) {
        return path == wanted.filePath && name == wanted.fileName;
    };
    connect(this, &QUpdateTcpClient::sigFileDownloadCompleted, &waiter, [&](const QString &path, const QString &name) {
        // A file whose blocks the sink refused has not arrived, whatever the stream says.
        if (isWanted(path, name) && !sinkRefused) {
            done = true;
            emit waiter.signalReceived();
        }
    });
    connect(this, &QUpdateTcpClient::errorOccurred, &waiter, [&] {
        if (!done)
            emit waiter.signalReceived();
    });
    // A block that could not be stored leaves a broken file: waiting for the rest of it is pointless.
    connect(this, &QUpdateTcpClient::sigFileDownloadError, &waiter,
            [&](const QString &path, const QString &name, const QString &) {
                if (!done && isWanted(path, name)) {
                    abandoned = true;
                    emit waiter.signalReceived();
                }
            });
    connect(idleTimer, &QTimer::timeout, &waiter, [&] {
        idleExpired = true;
        emit waiter.signalReceived();
    });

    if (!isConnected()) {
        reportError(notConnectedText());
        return false;
    }
    // Every download starts the file afresh: nothing an earlier attempt received may be continued.
    resetTransfer();
    std::unique_ptr<ReceivedFile> ownFile;
    if (!attachedSink) {
        ownFile = std::make_unique<ReceivedFile>(expectationOf(wanted), releaseCheck);
        sink = ownFile.get();
    } else {
        sink = attachedSink;
    }
    downloadPending = true;
    sinkRefused = false;
    pendingFile = wanted;
    if (!sendPacket(CmdFileDownload, makeFileRequest(wanted, installationIdentity))) {
        downloadPending = false;
        reportError(QStringLiteral("发送文件下载请求失败"));
        return false;
    }
    if (idleTimeoutMs > 0)
        idleTimer->start(idleTimeoutMs);
    pendingWaiter = &waiter;
    abandonRequested = false;
    const bool signalled = waiter.wait(timeoutMs);
    pendingWaiter = nullptr;
    if (abandonRequested)
        abandoned = true;
    idleTimer->stop();
    downloadPending = false;
    disconnect(this, nullptr, &waiter, nullptr);
    disconnect(idleTimer, nullptr, &waiter, nullptr);

    if (!done && (!signalled || idleExpired)) {
        lastError = QStringLiteral("文件下载超时");
        emit sigFileDownloadError(wanted.filePath, wanted.fileName, QStringLiteral("下载超时"));
        abandoned = true;
    }
    if (!done && abandoned && socket->state() != QAbstractSocket::UnconnectedState) {
        // The server may still be streaming this file, and packets carry no request number: on this connection
        // its late blocks would be taken for the next attempt's. The attempt ends with the connection.
        socket->abort();
    }
    if (!done && abandoned)
        resetTransfer();
    sink = nullptr;
    return done;
}

void QUpdateTcpClient::abandonDownload()
{
    // Whatever still arrives of the file before the wait returns is not stored.
    storing = false;
    if (!pendingWaiter)
        return;
    abandonRequested = true;
    emit pendingWaiter->signalReceived();
}

ReceivedFile::Expectation QUpdateTcpClient::expectationOf(const FileItem &file) const
{
    const WorkFolders folders = temporaryFolders();
    ReceivedFile::Expectation expected;
    expected.localPath = receivedFilePath(folders.temporary, file);
    expected.checkedPath = ReleaseCheck::joinTcpPath(file.filePath, file.fileName);
    expected.maxFileSize = ConfigStore::instance().maxFileSize();
    expected.spaceFolder = folders.temporary;
    return expected;
}

WorkFolders QUpdateTcpClient::temporaryFolders() const
{
    return workFolders ? *workFolders
                       : WorkFolders::fromConfig(ConfigStore::instance(),
                                                 QCoreApplication::applicationDirPath() + QLatin1Char('/'));
}

QString QUpdateTcpClient::receivedFilePath(const QString &temporaryFolder, const FileItem &file)
{
    return temporaryFolder + file.filePath + QLatin1Char('/') + file.fileName;
}

QString QUpdateTcpClient::destinationPath(const FileItem &file) const
{
    return receivedFilePath(temporaryFolders().temporary, file);
}

void QUpdateTcpClient::refuseTransfer(const QString &why)
{
    // Nothing more of this server's stream is taken: whatever it sends after the refused block is dropped with
    // the connection.
    const FileItem refused{currentFilePath, currentFileName};
    resetTransfer();
    lastError = why;
    dropReceived();
    socket->abort();
    emit sigFileDownloadError(refused.filePath, refused.fileName, lastError);
    abandonDownload();
}

void QUpdateTcpClient::reportError(const QString &text)
{
    lastError = text;
    emit errorOccurred(text);
}

void QUpdateTcpClient::resetTransfer()
{
    currentFilePath.clear();
    currentFileName.clear();
    currentFileSize = 0;
    receivedBytes = 0;
    dataBytes = 0;
    storing = false;
}

void QUpdateTcpClient::dropReceived()
{
    // The reserved capacity stays, so steady traffic does not reallocate.
    receiveBuffer.resize(0);
    readOffset = 0;
}
