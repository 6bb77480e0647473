// A release published by the real tools and served on 127.0.0.1 over either channel: update-publish into nginx's
// web folder for HTTP, a TCP release folder under update-server for TCP, signed with keys made by update-keygen.
#pragma once

#include "support/filetree.h"
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/updateserverprocess.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

class PublishedRelease
{
public:
    // Makes the work folder and starts nginx on it.
    PublishedRelease();
    ~PublishedRelease();

    bool isReady() const;
    QString errorText() const;

    // A key pair made by update-keygen in the work folder: the secret key's file, the public key in publicKey.
    QString makeKey(const QString &name, QString &publicKey) const;
    // Publishes files as version on the channel ("tcp", "http"), signed with the secret key file key (unless
    // empty) for projectType, and points the installation at it. The version's folder on the server, or empty.
    QString serve(Installation &app, const QString &channel, const FileSet &files, const QString &version,
                  const QString &key = QString(), int projectType = 1);
    // Starts update-server on the TCP release folder and points the installation at it (HTTP: nginx runs).
    bool startServer(Installation &app, const QString &channel);
    // Drops the release and stops update-server, for the next case.
    void reset();

    // The TCP release folder of the last serve over TCP.
    TcpReleases *tcpReleases() const { return tcp.get(); }

private:
    QString webFolder() const;

    QTemporaryDir work;
    std::unique_ptr<NginxFixture> nginx;
    std::unique_ptr<TcpReleases> tcp;
    std::unique_ptr<UpdateServerProcess> server;
};
