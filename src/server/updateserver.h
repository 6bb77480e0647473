// Our TCP update server: serves the latest release of each project type from a release folder to many clients
// at once, all on one event loop. The update-server tool is a thin main over it; tests run it in-process too.
#pragma once

#include "protocol/protocol.h"

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

class QTcpServer;
class QTcpSocket;

// Release folder layout:
//   <root>/<type>/latest.txt      the version text of the latest release of project type 1..6 (first line)
//   <root>/<type>/<version>/...   the files of that version, at their paths in the installation
// Older versions may stay beside the latest one: a client whose version is still there gets only the files
// whose content differs.
class UpdateServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultBlockSize = 64 * 1024;
    static constexpr int MaxBlockSize = static_cast<int>(MaxPacketLength) - FileDataHeaderSize;
    // Requests are at most a few hundred bytes; a header announcing more is not one of ours.
    static constexpr quint32 MaxRequestLength = 64 * 1024;

    struct Release
    {
        int projectType = 0;
        QString version;
        QString folder; // with a trailing "/"
    };

    explicit UpdateServer(const QString &rootFolder, QObject *parent = nullptr);
    ~UpdateServer() override;

    void setBlockSize(int bytes) { blockSize = bytes; }
    int blockSizeBytes() const { return blockSize; }

    // Checks the release folder: false with a reason when it is missing, no folder, or holds no release.
    // problems receives one line per project type folder that is present but unusable.
    bool checkRoot(QString &error, QStringList &problems) const;

    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const;
    QHostAddress serverAddress() const;
    quint16 serverPort() const;
    int connectionCount() const;

    // The latest release of a project type, read afresh so that publishing needs no restart.
    bool latestRelease(int projectType, Release &release, QString &error) const;
    // The version reply for a client of the given version, or false with a reason (sent as the error packet).
    bool answerVersion(const VersionQuery &query, QByteArray &reply, QString &summary) const;
    // The file of a request inside the latest release, or false when it is unknown or leaves the release tree.
    bool resolveFile(int projectType, const FileItem &file, QString &path, QString &error) const;

signals:
    void logLine(const QString &line);

private:
    class Connection;
    friend class Connection;

    void onNewConnection();

    QString root;
    int blockSize = DefaultBlockSize;
    QTcpServer *server;
    int connections = 0;
};
