// Our TCP update server: serves the latest release of each project type from a release folder to many
// clients at once. Worker threads each run an event loop over their share of the connections; files go out
// with sendfile from the page cache; every answer but a file's bytes comes from the release catalogue, which
// a loader thread builds at start and again whenever a latest.txt changes.
#pragma once

#include "server/releasecatalogue.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct ServerOptions
{
    static constexpr int DefaultBlockSize = 256 * 1024;
    static constexpr int MaxBlockSize = static_cast<int>(MaxPacketLength) - FileDataHeaderSize;

    std::string host = "127.0.0.1";
    std::uint16_t port = 8888;
    int threads = 1;
    int blockSize = DefaultBlockSize;
    int maxConnections = 10000;
    int idleTimeoutMs = 60000;
    int reloadIntervalMs = 1000;
    int listenBacklog = 4096;
    bool logRequests = true;
};

class UpdateServer
{
public:
    UpdateServer(const QString &rootFolder, const ServerOptions &options);
    ~UpdateServer();
    UpdateServer(const UpdateServer &) = delete;
    UpdateServer &operator=(const UpdateServer &) = delete;

    // Where every log line goes (from any thread, one call per line); standard error when not set.
    void setLogSink(std::function<void(const std::string &)> sink);

    // Loads the release folder: false with a reason when it is missing, no folder, or holds no usable
    // release. problems gets one line per project type folder that is present but unusable.
    bool load(QString &error, QStringList &problems);
    bool listen(QString &error);
    QString listeningAddress() const;
    std::uint16_t port() const;

    // From now on SIGINT and SIGTERM end run() (and a signal before run() makes it return at once).
    void stopOnSignals();
    // Serves until stop() or a signal of stopOnSignals(); returns then.
    void run();
    void stop();

private:
    class Engine;
    std::unique_ptr<Engine> engine;
};
