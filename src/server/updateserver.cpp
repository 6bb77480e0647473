#include "server/updateserver.h"

#include "base/filecompare.h"
#include "base/folderlisting.h"
#include "base/pathrules.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQueue>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

QString latestFileName()
{
    return QStringLiteral("latest.txt");
}

// Bounds of what one connection holds of a client's requests.
constexpr qint64 ReadBufferBytes = 256 * 1024;
constexpr qint64 ReadChunkBytes = 64 * 1024;
constexpr int MaxQueuedRequests = 64;

// A version names a folder and travels in a 32-byte text field.
bool isUsableVersion(const QString &version)
{
    return !version.isEmpty() && version != QLatin1String(".") && version != QLatin1String("..") &&
           !version.contains(QLatin1Char('/')) && !version.contains(QLatin1Char('\\')) &&
           version.toUtf8().size() < VersionFieldWidth;
}

void collectFiles(const QString &folder, const QString &prefix, QStringList &out)
{
    const QFileInfoList entries = listFolder(folder, ListingOrder::ByName);
    for (const QFileInfo &entry : entries) {
        const QString relative = prefix + entry.fileName();
        if (entry.isDir())
            collectFiles(entry.absoluteFilePath(), relative + QLatin1Char('/'), out);
        else if (entry.isFile())
            out.append(relative);
    }
}

FileItem splitRelative(const QString &relative)
{
    const int slash = relative.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return {QString(), relative};
    return {relative.left(slash), relative.mid(slash + 1)};
}

} // namespace

// One client: its receive buffer, its requests in arrival order, and the file being streamed to it.
class UpdateServer::Connection : public QObject
{
public:
    Connection(UpdateServer *owner, QTcpSocket *socket);
    ~Connection() override;

private:
    struct Request
    {
        quint32 command;
        quint32 projectType;
        QByteArray payload;
    };

    void takeRequests();
    void pump();
    void handle(const Request &request);
    void startFile(const Request &request);
    void sendNextBlock();
    void send(quint32 command, const QByteArray &payload);
    void sendError(const QString &logText);
    void drop(const QString &reason);
    void log(const QString &text) const;

    UpdateServer *owner;
    QTcpSocket *socket;
    QString peer;
    QByteArray buffer;
    int offset = 0;
    QQueue<Request> requests;
    bool dropped = false;

    std::unique_ptr<QFile> file;
    FileItem item;
    quint32 projectType = 0;
    quint32 fileSize = 0;
    quint32 sent = 0;
};

UpdateServer::Connection::Connection(UpdateServer *owner, QTcpSocket *socket)
    : QObject(owner), owner(owner), socket(socket),
      peer(socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort()))
{
    socket->setParent(this);
    // What a client sends beyond what is being answered waits in the socket, and then in the client: TCP holds
    // back a client that sends faster than it reads.
    socket->setReadBufferSize(ReadBufferBytes);
    ++owner->connections;
    connect(socket, &QTcpSocket::readyRead, this, [this] { pump(); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        dropped = true;
        deleteLater();
    });
}

UpdateServer::Connection::~Connection()
{
    --owner->connections;
}

void UpdateServer::Connection::log(const QString &text) const
{
    emit owner->logLine(QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + peer +
                        QLatin1Char(' ') + text);
}

void UpdateServer::Connection::drop(const QString &reason)
{
    log(reason + QStringLiteral(", disconnecting"));
    dropped = true;
    requests.clear();
    file.reset();
    socket->abort();
    deleteLater();
}

void UpdateServer::Connection::takeRequests()
{
    while (!dropped && requests.size() < MaxQueuedRequests) {
        PacketHeader header;
        const FrameStatus status =
            peekFrame(buffer.constData() + offset, buffer.size() - offset, MaxRequestLength, header);
        if (status == FrameStatus::BadMagic) {
            drop(QStringLiteral("protocol error: wrong magic"));
            return;
        }
        if (status == FrameStatus::TooLong) {
            drop(QStringLiteral("protocol error: header announces %1 bytes").arg(header.length));
            return;
        }
        if (status == FrameStatus::Complete) {
            const int total = PacketHeaderSize + static_cast<int>(header.length);
            requests.enqueue({header.command, header.projectType,
                              buffer.mid(offset + PacketHeaderSize, static_cast<int>(header.length))});
            offset += total;
            continue;
        }
        // Only the head of one request is left: read on.
        if (socket->bytesAvailable() <= 0)
            break;
        buffer.remove(0, offset);
        offset = 0;
        buffer.append(socket->read(ReadChunkBytes));
    }
    buffer.remove(0, offset);
    offset = 0;
}

void UpdateServer::Connection::pump()
{
    // Requests are answered strictly in order, and only as fast as the socket drains, so that a big file or a
    // client that does not read neither piles up in memory nor holds back other clients.
    const qint64 highWater = std::max<qint64>(4 * static_cast<qint64>(owner->blockSize), 1 << 20);
    while (!dropped) {
        if (socket->bytesToWrite() >= highWater)
            return;
        if (file) {
            sendNextBlock();
            continue;
        }
        if (requests.isEmpty())
            takeRequests();
        if (requests.isEmpty())
            return;
        handle(requests.dequeue());
    }
}

void UpdateServer::Connection::handle(const Request &request)
{
    switch (request.command) {
    case CmdHeartbeat:
        log(QStringLiteral("heartbeat"));
        send(CmdHeartbeatReply, request.payload);
        break;
    case CmdVersionCheck: {
        VersionQuery query;
        if (!parseVersionRequest(request.payload, query)) {
            sendError(QStringLiteral("version check with a %1-byte payload -> error").arg(request.payload.size()));
            break;
        }
        QByteArray reply;
        QString summary;
        const QString asked = QStringLiteral("version check type=%1 version=\"%2\" client=\"%3\" -> ")
                                  .arg(query.projectType)
                                  .arg(query.version, query.clientName);
        if (!owner->answerVersion(query, reply, summary)) {
            sendError(asked + QStringLiteral("error: ") + summary);
            break;
        }
        log(asked + summary);
        send(CmdVersionReply, reply);
        break;
    }
    case CmdFileDownload:
        startFile(request);
        break;
    default:
        log(QStringLiteral("unknown command %1 ignored").arg(request.command));
        break;
    }
}

void UpdateServer::Connection::startFile(const Request &request)
{
    if (!parseFileRequest(request.payload, item)) {
        sendError(QStringLiteral("file request with a %1-byte payload -> error").arg(request.payload.size()));
        return;
    }
    const QString asked = QStringLiteral("file type=%1 path=\"%2\" name=\"%3\" -> ")
                              .arg(request.projectType)
                              .arg(item.filePath, item.fileName);
    QString path;
    QString error;
    if (!owner->resolveFile(static_cast<int>(request.projectType), item, path, error)) {
        sendError(asked + QStringLiteral("error: ") + error);
        return;
    }
    auto opened = std::make_unique<QFile>(path);
    if (!opened->open(QIODevice::ReadOnly)) {
        sendError(asked + QStringLiteral("error: cannot open %1: %2").arg(path, opened->errorString()));
        return;
    }
    if (opened->size() > static_cast<qint64>(std::numeric_limits<quint32>::max())) {
        sendError(asked + QStringLiteral("error: %1 is too big for the protocol").arg(path));
        return;
    }
    fileSize = static_cast<quint32>(opened->size());
    sent = 0;
    projectType = request.projectType;
    file = std::move(opened);
    const quint32 block = static_cast<quint32>(owner->blockSize);
    log(asked + QStringLiteral("%1 bytes in %2 blocks")
                    .arg(fileSize)
                    .arg(std::max<quint32>(1, (fileSize + block - 1) / block)));
}

void UpdateServer::Connection::sendNextBlock()
{
    const quint32 count = std::min<quint32>(static_cast<quint32>(owner->blockSize), fileSize - sent);
    const QByteArray block = file->read(count);
    if (block.size() != static_cast<int>(count)) {
        file.reset();
        sendError(QStringLiteral("file \"%1/%2\" could not be read after %3 bytes -> error")
                      .arg(item.filePath, item.fileName)
                      .arg(sent));
        return;
    }
    sent += count;
    const bool isLast = sent == fileSize;
    socket->write(makePacketHeader(CmdFileData, static_cast<quint32>(FileDataHeaderSize) + count, projectType));
    socket->write(makeFileDataHeader(item, fileSize, count, isLast));
    socket->write(block);
    if (isLast)
        file.reset();
}

void UpdateServer::Connection::send(quint32 command, const QByteArray &payload)
{
    socket->write(makePacket(command, payload, projectType));
}

void UpdateServer::Connection::sendError(const QString &logText)
{
    log(logText);
    send(CmdError, QByteArray());
}

UpdateServer::UpdateServer(const QString &rootFolder, QObject *parent)
    : QObject(parent), root(withTrailingSlash(QFileInfo(rootFolder).absoluteFilePath())), server(new QTcpServer(this))
{
    connect(server, &QTcpServer::newConnection, this, &UpdateServer::onNewConnection);
}

UpdateServer::~UpdateServer()
{
    // The connections are children and report to this object while they go.
    const QList<Connection *> open = findChildren<Connection *>(QString(), Qt::FindDirectChildrenOnly);
    qDeleteAll(open);
}

bool UpdateServer::listen(const QHostAddress &address, quint16 port)
{
    return server->listen(address, port);
}

QString UpdateServer::errorString() const
{
    return server->errorString();
}
QHostAddress UpdateServer::serverAddress() const
{
    return server->serverAddress();
}
quint16 UpdateServer::serverPort() const
{
    return server->serverPort();
}
int UpdateServer::connectionCount() const
{
    return connections;
}

void UpdateServer::onNewConnection()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        auto *connection = new Connection(this, socket);
        Q_UNUSED(connection)
    }
}

bool UpdateServer::checkRoot(QString &error, QStringList &problems) const
{
    const QFileInfo info(QDir::cleanPath(root));
    if (!info.exists()) {
        error =
            QStringLiteral("release folder does not exist: %1").arg(QDir::toNativeSeparators(QDir::cleanPath(root)));
        return false;
    }
    if (!info.isDir()) {
        error =
            QStringLiteral("release folder is not a folder: %1").arg(QDir::toNativeSeparators(QDir::cleanPath(root)));
        return false;
    }
    int releases = 0;
    for (int type = 1; type <= 6; ++type) {
        if (!QFileInfo(root + QString::number(type)).exists())
            continue;
        Release release;
        QString reason;
        if (latestRelease(type, release, reason))
            ++releases;
        else
            problems.append(reason);
    }
    if (releases == 0) {
        error = QStringLiteral("release folder holds no usable release: %1 (see --help for its layout)")
                    .arg(QDir::toNativeSeparators(QDir::cleanPath(root)));
        return false;
    }
    return true;
}

bool UpdateServer::latestRelease(int projectType, Release &release, QString &error) const
{
    if (projectType < 1 || projectType > 6) {
        error = QStringLiteral("unknown project type %1").arg(projectType);
        return false;
    }
    const QString typeFolder = root + QString::number(projectType) + QLatin1Char('/');
    QFile latest(typeFolder + latestFileName());
    if (!latest.open(QIODevice::ReadOnly)) {
        error =
            QStringLiteral("no release for project type %1: cannot read %2").arg(projectType).arg(latest.fileName());
        return false;
    }
    const QString version = QString::fromUtf8(latest.readLine()).trimmed();
    if (!isUsableVersion(version)) {
        error = QStringLiteral("%1 does not name a usable version (\"%2\")").arg(latest.fileName(), version);
        return false;
    }
    const QString folder = typeFolder + version + QLatin1Char('/');
    if (!QFileInfo(folder).isDir()) {
        error = QStringLiteral("version folder of project type %1 missing: %2").arg(projectType).arg(folder);
        return false;
    }
    release.projectType = projectType;
    release.version = version;
    release.folder = folder;
    return true;
}

bool UpdateServer::answerVersion(const VersionQuery &query, QByteArray &reply, QString &summary) const
{
    Release latest;
    if (!latestRelease(query.projectType, latest, summary))
        return false;
    if (query.version == latest.version) {
        reply = makeVersionReply(false, latest.version, latest.projectType, {});
        summary = QStringLiteral("up to date (%1)").arg(latest.version);
        return true;
    }

    QStringList files;
    collectFiles(latest.folder, QString(), files);
    const QString ownFolder =
        root + QString::number(query.projectType) + QLatin1Char('/') + query.version + QLatin1Char('/');
    const bool ownKept = isUsableVersion(query.version) && QFileInfo(ownFolder).isDir();

    QVector<FileItem> items;
    for (const QString &relative : qAsConst(files)) {
        if (ownKept && haveSameContent(latest.folder + relative, ownFolder + relative))
            continue;
        const FileItem file = splitRelative(relative);
        // A name cut to fit its field would be fetched under another name: refuse the release instead.
        if (file.filePath.toUtf8().size() >= PathFieldWidth || file.fileName.toUtf8().size() >= NameFieldWidth) {
            summary = QStringLiteral("path too long for the protocol: %1").arg(relative);
            return false;
        }
        items.append(file);
    }
    reply = makeVersionReply(true, latest.version, latest.projectType, items);
    summary = QStringLiteral("update %1, %2 of %3 files%4")
                  .arg(latest.version)
                  .arg(items.size())
                  .arg(files.size())
                  .arg(ownKept ? QStringLiteral(" differ from ") + query.version : QString());
    return true;
}

bool UpdateServer::resolveFile(int projectType, const FileItem &file, QString &path, QString &error) const
{
    Release latest;
    if (!latestRelease(projectType, latest, error))
        return false;
    const bool plainName = !file.fileName.isEmpty() && !file.fileName.contains(QLatin1Char('/')) &&
                           !file.fileName.contains(QLatin1Char('\\'));
    if (!plainName || !isContainedRelativePath(file.filePath) || !isContainedRelativePath(file.fileName)) {
        error = QStringLiteral("path leaves the release tree");
        return false;
    }
    const QString candidate =
        latest.folder + (file.filePath.isEmpty() ? QString() : withTrailingSlash(file.filePath)) + file.fileName;
    const QFileInfo info(candidate);
    if (!info.isFile()) {
        error = QStringLiteral("no such file in release %1").arg(latest.version);
        return false;
    }
    // A link inside the tree may still point out of it.
    const QString canonicalRoot = withTrailingSlash(QFileInfo(latest.folder).canonicalFilePath());
    if (!info.canonicalFilePath().startsWith(canonicalRoot)) {
        error = QStringLiteral("path leaves the release tree");
        return false;
    }
    path = candidate;
    return true;
}
