// One scripted update served over either channel, for the faults of a broken or hostile server: a listing
// that names whatever a test wants, and the update.exe run beside it on this thread's event loop.
#pragma once

#include "support/installation.h"
#include "support/scriptedhttpserver.h"
#include "support/scriptedtcppeer.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>

enum class Channel {
    Tcp,
    Http,
};
Q_DECLARE_METATYPE(Channel)

// Entry path as the server names it (relative, "/"-separated or not) and its content, in listing order.
using Listing = QList<QPair<QString, QByteArray>>;

class HostileServer
{
public:
    explicit HostileServer(Channel channel);

    // Lists the entries as version 2.0.0 (a TCP version reply, or update.ini plus md5.txt) and serves each
    // file whole when asked for.
    void serve(const Listing &entries);
    // Points the installation at this server: [Server] UpdatePort, or [Update] URL with HTTP enabled and the
    // TCP port closed.
    void configure(Installation &app) const;
    // How many files were asked for (beyond the version reply, version file and manifest).
    int fileRequests() const;

    ScriptedHttpServer &http() { return httpServer; }
    ScriptedTcpPeer &tcp() { return tcpPeer; }
    // The URL path below which HTTP serves the files of the listing ("/2.0.0/").
    static QString httpFolder() { return QStringLiteral("/2.0.0/"); }
    // The URL path of an entry of the listing.
    static QString httpFile(const QString &entry) { return httpFolder() + entry; }

private:
    Channel channel;
    ScriptedHttpServer httpServer;
    ScriptedTcpPeer tcpPeer;
};

// Runs update.exe of the installation while this thread's event loop keeps the servers of the test going:
// to its end, or until stopWhen holds (then the process is killed and the run counts as not finished).
ToolRun runServing(const Installation &app, const QStringList &arguments,
                   const std::function<bool()> &stopWhen = std::function<bool()>(), int timeoutMs = 30000);

// True when a record of that level ("info", "warning", "error") of the log reads message (whole, or beginning
// with it).
bool hasRecord(const QByteArray &log, const QString &level, const QString &message, bool whole = true);
// The same for an error record.
bool hasErrorRecord(const QByteArray &log, const QString &message, bool whole = true);
