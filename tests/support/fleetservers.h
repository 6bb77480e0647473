// Both channels' servers of one product for runs of a fleet of installations: nginx over a web folder that
// update-publish writes, and update-server over a TCP release folder (project type 1), each release published and
// signed, staged, grown and recalled with the real update-publish.
#pragma once

#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/toolrun.h"
#include "support/updateserverprocess.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class FleetServers
{
public:
    FleetServers();
    ~FleetServers();

    bool isReady() const;
    QString errorText() const { return error; }

    // A key pair made by update-keygen: the secret key's file, the public key in publicKey.
    QString makeKey(QString &publicKey);
    // Publishes files as version on channel ("tcp", "http"), signed with keyFile unless it is empty, to the share
    // (percent) of the installations: below 100 a staged roll-out. false with errorText().
    bool publish(const QString &channel, const QString &version, const FileSet &files,
                 const QString &keyFile = QString(), int share = 100);
    // update-publish <command> <channel's folder> <arguments...>; false with errorText() unless it succeeds.
    bool command(const QString &command, const QString &channel, const QStringList &arguments);
    // Points the installation at the channel, with update-server started afresh on the release folder as it now is.
    bool pointAt(Installation &app, const QString &channel);

    // Points the installation at the channel and runs it in console mode into run: true when its JSON line is
    // line. After an update the host program has started by then (it starts a moment after the run).
    bool runs(Installation &app, const QString &channel, const QByteArray &line, ToolRun &run);

    // The web folder (HTTP) or the TCP release folder of project type 1.
    QString folderOf(const QString &channel) const;

private:
    QTemporaryDir work;
    std::unique_ptr<NginxFixture> nginx;
    std::unique_ptr<UpdateServerProcess> server;
    QString error;
};

inline const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";
inline const QByteArray NoUpdateLine = R"({"errormsg":"","success":true,"update":false})";

// The identity file of an installation inside (or outside) the share of a version's roll-out.
bool giveIdentity(const Installation &app, const QString &version, int share, bool inside);
