/*
 * Serves the release catalogue over TCP, with one asio context and one thread per worker. The
 * first worker accepts and hands each socket to a worker in turn; the connection's handlers then
 * run on that worker's thread alone, so its state needs no lock. Connection::advance drives a
 * client: it answers requests, sends, streams files, reads, and waits when the socket is not
 * ready. A loader thread builds changed catalogues and swaps them in atomically, while running
 * downloads keep the one they began with. load and listen must succeed before run, which blocks
 * until stop.
 */
#include "server/updateserver.h"

#include "server/fleetplan.h"
#include "server/requestanswer.h"

#include "base/pathrules.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <asio.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What one connection reads at a time; a request is at most MaxRequestLength bytes.
constexpr int ReadChunkBytes = 4096;
// Blocks one connection sends before the others on its thread get their turn.
constexpr int BlocksPerTurn = 8;
// Requests one connection has answered before the others on its thread get their turn.
constexpr int RequestsPerTurn = 64;
// Small answers (heartbeats, version replies) are gathered up to this size before they are sent.
constexpr size_t GatherBytes = 64 * 1024;
// Buffers above this size are given back once they are empty, so that an idle client holds almost nothing.
constexpr size_t KeptBufferBytes = 1024;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// These errors pass only when something is freed. The waiting client stays in the queue, so
// accepting again at once would fail again and spin.
bool isDescriptorShortage(const asio::error_code &error)
{
    const int value = error.value();
    return error.category() == asio::system_category() &&
           (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

// clear alone would keep the memory; swapping with an empty string gives it up.
void releaseIfLarge(std::string &buffer)
{
    if (buffer.capacity() > KeptBufferBytes)
        std::string().swap(buffer);
    else
        buffer.clear();
}

std::string now()
{
    return QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
}

} // namespace

class UpdateServer::Engine
{
public:
    class Connection;

    // One thread's share of the clients. The set holds plain pointers and owns nothing: a
    // connection enters itself in start and leaves in its destructor.
    struct Worker
    {
        // Declared before the context: connections still in the context's handlers deregister while it goes.
        std::unordered_set<Connection *> connections;
        asio::io_context context{1};
        // Keeps run from returning while the worker has no client and nothing else to wait for.
        asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
        asio::steady_timer sweep{context};
        // Set by each new connection and cleared by sweep, so that memory is handed back once
        // after a busy spell.
        bool hadClients = false;
    };

    Engine(const QString &rootFolder, const ServerOptions &options);
    ~Engine();

    void log(const std::string &line);
    bool load(QString &error, QStringList &problems);
    bool listen(QString &error);
    void stopOnSignals();
    void run();
    void stop();

    // Pairs with the atomic_store calls in load and watchReleases: a reader gets either the old
    // catalogue or the new one, whole, and its pointer keeps that one alive.
    std::shared_ptr<const ReleaseCatalogue> catalogue() const { return std::atomic_load(&current); }
    void connectionClosed();

    QString root;
    ServerOptions options;
    std::function<void(const std::string &)> sink;
    // Lines come from every worker thread and from the loader.
    std::mutex logMutex;

    std::vector<std::unique_ptr<Worker>> workers;
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> acceptRetry;
    std::unique_ptr<asio::signal_set> signalSet;
    size_t nextWorker = 0;
    bool acceptPaused = false;
    // Raised by the accepting thread, lowered by whichever thread destroys a connection.
    std::atomic<int> connections{0};

    std::shared_ptr<const ReleaseCatalogue> current;

    std::mutex loaderMutex;
    std::condition_variable loaderWake;
    std::atomic<bool> stopping{false};
    // True while the retry timer is pending. It needs no lock, because it is touched only in
    // handlers of the first worker's context.
    bool retryArmed = false;
    std::thread loader;

private:
    void accept();
    void onAccepted(const asio::error_code &error, asio::ip::tcp::socket socket, Worker &worker);
    void refuse(asio::ip::tcp::socket &socket, const std::string &peer);
    void pauseAccepting(const asio::error_code &error);
    void stopLoader();
    void scheduleSweep(Worker &worker);
    void sweep(Worker &worker);
    void watchReleases();
    std::chrono::milliseconds sweepInterval() const;
};

// One client. Pending handlers own it through shared pointers: when advance returns without having
// asked for a wait or a turn, the last pointer goes and the connection is destroyed.
class UpdateServer::Engine::Connection : public std::enable_shared_from_this<Connection>
{
public:
    Connection(Engine &engine, Worker &worker, asio::ip::tcp::socket socket, std::string peer)
        : engine(engine), worker(worker), socket(std::move(socket)), peer(std::move(peer))
    {
        lastActivity = Clock::now();
    }
    // Gives back the place counted in onAccepted. Erasing does nothing when start never ran.
    ~Connection()
    {
        closeFile();
        worker.connections.erase(this);
        engine.connectionClosed();
    }

    // Separate from the constructor, because advance uses shared_from_this, which works only once
    // a shared pointer owns the object.
    void start()
    {
        worker.connections.insert(this);
        worker.hadClients = true;
        advance();
    }

    // Closing the socket ends a pending wait with an error, and with that handler goes its hold on
    // the connection. The time is logged in seconds: 61500 ms reads "61.5".
    void closeIdle(std::chrono::milliseconds idle)
    {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(idle.count()) / 1000.0);
        log(std::string("idle for ") + seconds + " s, disconnecting");
        reset();
    }

    void closeNow() { close(); }

    // Renewed by every successful send or receive, so a slow download counts as active as long as
    // some bytes move.
    Clock::time_point lastActivity;

private:
    void log(const std::string &text) { engine.log(now() + ' ' + peer + ' ' + text); }

    void touch() { lastActivity = Clock::now(); }

    void close()
    {
        if (closed)
            return;
        // Also what ends the loop in advance, and what makes further calls harmless.
        closed = true;
        closeFile();
        asio::error_code ignored;
        socket.close(ignored);
    }

    // Closes with a reset: what waits unsent for a client that does not read is thrown away at once.
    void reset()
    {
        asio::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        close();
    }

    void drop(const std::string &reason)
    {
        log(reason + ", disconnecting");
        reset();
    }

    // Runs at the normal end of a file too. Once file is null, advance takes up the next request.
    // pinned goes last because file points into that catalogue.
    void closeFile()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        file = nullptr;
        pinned.reset();
    }

    // While corked, the kernel holds back short segments; turning it off sends out what remains.
    void cork(bool on)
    {
        const int value = on ? 1 : 0;
        ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    }

    void waitFor(asio::socket_base::wait_type type)
    {
        // Waits only for readiness; the transfer itself is done by the calls in advance. self
        // keeps the connection alive meanwhile, and an error, as after close, just lets it go.
        socket.async_wait(type, [self = shared_from_this()](const asio::error_code &error) {
            if (!error)
                self->advance();
        });
    }

    // After a failed call on the socket: true when it was interrupted and is to be made again; otherwise the
    // connection waits until the socket is ready (false), or has failed and is dropped (false).
    bool interrupted(const char *call, asio::socket_base::wait_type ready)
    {
        if (errno == EINTR)
            return true;
        if (wouldBlock(errno))
            waitFor(ready);
        else
            drop(std::string(call) + " failed: " + std::strerror(errno));
        return false;
    }

    void yield()
    {
        // Posting puts the connection behind the handlers already queued on this thread. Callers
        // return right afterwards, so that no more than one continuation is pending.
        asio::post(worker.context, [self = shared_from_this()] { self->advance(); });
    }

    // Small bytes join the gathered tail; shared bytes are queued as they are, never copied.
    void queue(const QByteArray &bytes, bool small)
    {
        outBytes += static_cast<size_t>(bytes.size());
        // Appending to a shared piece would force a copy of the catalogue's bytes, hence
        // tailOwned. Two heartbeats and a version reply make two pieces, the small packets
        // together and then the shared body; a further heartbeat starts a third. tailOwned is true
        // only while out has a piece.
        if (small && tailOwned && out.back().size() < static_cast<int>(GatherBytes)) {
            out.back().append(bytes);
            return;
        }
        out.push_back(small ? QByteArray(bytes.constData(), bytes.size()) : bytes);
        tailOwned = small;
    }

    // Takes off what the kernel accepted, which may end inside a piece. With pieces of 100 and 50
    // bytes, outPos 80 and 40 bytes sent, the first piece is finished by 20 and outPos becomes 20
    // in the second.
    void consumeOut(size_t sent)
    {
        outBytes -= sent;
        while (sent > 0) {
            const size_t left = static_cast<size_t>(out[outFirst].size()) - outPos;
            if (sent < left) {
                outPos += sent;
                return;
            }
            sent -= left;
            // Frees the bytes, or the share in them, at once. The empty slot stays, so the indexes
            // remain right until everything has gone out.
            out[outFirst++] = QByteArray();
            outPos = 0;
        }
        if (outBytes == 0) {
            std::vector<QByteArray>().swap(out);
            outFirst = 0;
            tailOwned = false;
        }
    }

    // A broken header counts as waiting too, so that advance gets to see it and drop the client.
    bool wholeRequestWaiting(FramedRequest &framed)
    {
        if (inPos >= in.size())
            return false;
        framed = frameRequest(in.data() + inPos, static_cast<int>(in.size() - inPos));
        return framed.status != FramedRequest::NeedMore;
    }

    void advance();
    void handle(const FramedRequest &framed);
    void startFile(const RequestAnswer &answer, std::shared_ptr<const ReleaseCatalogue> catalogue);
    void nextBlock();

    Engine &engine;
    Worker &worker;
    asio::ip::tcp::socket socket;
    std::string peer;
    bool closed = false;

    std::string in;
    // Start of the first unanswered request in in. The bytes before it are cut off later, when
    // advance is about to read.
    size_t inPos = 0;
    // What waits to be sent, in order: gathered small answers (owned, appended to) and shared version replies.
    std::vector<QByteArray> out;
    size_t outFirst = 0; // out[outFirst] is the first piece not yet sent in full
    size_t outPos = 0;   // into out[outFirst]
    // Unsent bytes over all pieces; zero means that a file's blocks may follow.
    size_t outBytes = 0;
    bool tailOwned = false;

    // The file being streamed; pinned keeps the catalogue entry it came from.
    std::shared_ptr<const ReleaseCatalogue> pinned;
    // Not null exactly while a file is being sent; fd is then open.
    const ServedFile *file = nullptr;
    int fd = -1;
    quint32 projectType = 0;
    quint32 fileSize = 0;
    quint32 assigned = 0; // file bytes given to blocks so far
    // Moved on by sendfile itself.
    off_t offset = 0;
    // Bytes of the current block still to send, as headerLeft is for its header. When both are
    // zero, the block is done.
    quint32 blockLeft = 0;
    int headerLeft = 0;
    char blockHeader[BlockHeaderBytes];
};

// The order of the branches is the protocol's order: gathered answers go out before the blocks of
// a file requested after them, and more is read only when nothing is left to send. A client that
// does not read its answers is therefore not read from either, which bounds what it can pile up
// here.
void UpdateServer::Engine::Connection::advance()
{
    const int sock = socket.native_handle();
    int turns = BlocksPerTurn;
    int requests = RequestsPerTurn;
    while (!closed) {
        // Requests are answered strictly in order: the next one only once a file has gone out.
        FramedRequest framed;
        // Answering pauses once GatherBytes are waiting, and entirely while a file is being sent.
        if (!file && outBytes < GatherBytes && wholeRequestWaiting(framed)) {
            if (framed.status == FramedRequest::Broken) {
                drop(framed.log.toStdString());
                return;
            }
            handle(framed);
            // A client that sends request after request must not keep the thread to itself.
            if (--requests == 0)
                return yield();
            continue;
        }
        if (outBytes > 0) {
            // At most eight pieces go into one call; the next pass takes the rest. Only the first
            // can be partly sent, so only it is entered at outPos.
            iovec pieces[8];
            int count = 0;
            for (size_t i = outFirst; i < out.size() && count < 8; ++i, ++count) {
                const size_t skip = count == 0 ? outPos : 0;
                pieces[count].iov_base = const_cast<char *>(out[i].constData()) + skip;
                pieces[count].iov_len = static_cast<size_t>(out[i].size()) - skip;
            }
            msghdr message{};
            message.msg_iov = pieces;
            message.msg_iovlen = static_cast<size_t>(count);
            const ssize_t n = ::sendmsg(sock, &message, MSG_NOSIGNAL);
            if (n < 0) {
                if (interrupted("send", asio::socket_base::wait_write))
                    continue;
                return;
            }
            touch();
            consumeOut(static_cast<size_t>(n));
            continue;
        }
        if (file) {
            if (headerLeft > 0) {
                // MSG_MORE announces that the block's data follows. An empty file has none, so its
                // header must not be held back for it.
                const int flags = MSG_NOSIGNAL | (blockLeft > 0 ? MSG_MORE : 0);
                const ssize_t n =
                    ::send(sock, blockHeader + (BlockHeaderBytes - headerLeft), static_cast<size_t>(headerLeft), flags);
                if (n < 0) {
                    if (interrupted("send", asio::socket_base::wait_write))
                        continue;
                    return;
                }
                touch();
                headerLeft -= static_cast<int>(n);
            } else if (blockLeft > 0) {
                // Asks for no more than the block's rest, since the next block's header has to
                // come in between. It may send less, and the loop then goes on from offset.
                const ssize_t n = ::sendfile(sock, fd, &offset, blockLeft);
                if (n < 0) {
                    if (interrupted("sendfile", asio::socket_base::wait_write))
                        continue;
                    return;
                }
                // The file has become shorter than it was when opened. The header already promised
                // blockLeft more bytes, so no error packet can be fitted in, and only dropping the
                // connection keeps the client from misreading the stream.
                if (n == 0)
                    return drop("file \"" + file->item.filePath.toStdString() + '/' +
                                file->item.fileName.toStdString() + "\" ended early, after " + std::to_string(offset) +
                                " bytes");
                touch();
                blockLeft -= static_cast<quint32>(n);
            }
            if (headerLeft == 0 && blockLeft == 0) {
                // All bytes have been given to blocks and the last block is out. An empty file
                // gets here right after its header.
                if (assigned == fileSize) {
                    closeFile();
                    cork(false);
                } else {
                    nextBlock();
                    // Counted after the next header is prepared, so the connection's next turn
                    // simply goes on sending.
                    if (--turns == 0)
                        return yield();
                }
            }
            continue;
        }
        if (inPos > 0) {
            // Answered requests are cut off here, once per read instead of once per request, so a
            // long run of small requests costs a single move. The beginning of an incomplete
            // request slides to the front.
            in.erase(0, inPos);
            inPos = 0;
            if (in.empty())
                releaseIfLarge(in);
        }
        // On the stack, so that a waiting client holds no receive buffer.
        char chunk[ReadChunkBytes];
        const ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
        if (n > 0) {
            touch();
            in.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // The client has finished sending. By this point the waiting answers and files have gone
        // out, so only an incomplete request can be lost.
        if (n == 0) {
            close();
            return;
        }
        if (!interrupted("receive", asio::socket_base::wait_read))
            return;
    }
}

void UpdateServer::Engine::Connection::handle(const FramedRequest &framed)
{
    // Held for the whole call, because the answer may point into it. The loader may publish
    // another one at any moment; this request stays with one catalogue throughout.
    const std::shared_ptr<const ReleaseCatalogue> catalogue = engine.catalogue();
    const RequestAnswer answer = answerRequest(*catalogue, framed.header, in.data() + inPos + PacketHeaderSize,
                                               static_cast<int>(framed.header.length));
    // Advanced only after the answer is made, since the payload was read in place from in.
    inPos += static_cast<size_t>(framed.size);
    switch (answer.kind) {
    case RequestAnswer::Send:
    case RequestAnswer::SendError:
        // Errors are logged even when request logging is off.
        if (engine.options.logRequests || answer.kind == RequestAnswer::SendError)
            log(answer.log.toStdString());
        // The packet is small and joins the gathered bytes; the body is queued as a share of the
        // catalogue's bytes, which stay valid even if that catalogue is replaced.
        queue(answer.packet, true);
        if (!answer.body.isEmpty())
            queue(answer.body, false);
        break;
    case RequestAnswer::StreamFile:
        startFile(answer, catalogue);
        break;
    case RequestAnswer::Ignore:
        if (!answer.log.isEmpty())
            log(answer.log.toStdString());
        break;
    }
}

void UpdateServer::Engine::Connection::startFile(const RequestAnswer &answer,
                                                 std::shared_ptr<const ReleaseCatalogue> catalogue)
{
    // Failing costs the client only this file: it gets an error packet and the connection goes on.
    // That works because the streaming fields are set only after the last check.
    const auto fail = [&](const std::string &why) {
        log(answer.log.toStdString() + "error: " + why);
        queue(makePacket(CmdError, QByteArray(), answer.projectType), true);
    };
    const int opened = ::open(answer.file->localPath.constData(), O_RDONLY | O_CLOEXEC);
    if (opened < 0)
        return fail("cannot open " + answer.file->localPath.toStdString() + ": " + std::strerror(errno));
    struct stat info;
    // Asks about the opened descriptor, not the path, so type and size belong to the very file
    // that will be sent, whatever happens to the path meanwhile.
    if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(opened);
        return fail(answer.file->localPath.toStdString() + " is no longer a file");
    }
    // The size field has 32 bits: 4294967295 bytes still fit, one more does not.
    if (info.st_size > static_cast<off_t>(0xFFFFFFFFu)) {
        ::close(opened);
        return fail(answer.file->localPath.toStdString() + " is too big for the protocol");
    }
    fd = opened;
    // Held back until the file's end: each block's header and data fill whole segments instead of ending in
    // a short one at every block.
    cork(true);
    // answer.file points into this catalogue, so it must outlive the stream even when a reload
    // replaces it.
    pinned = std::move(catalogue);
    file = answer.file;
    projectType = answer.projectType;
    fileSize = static_cast<quint32>(info.st_size);
    assigned = 0;
    offset = 0;
    if (engine.options.logRequests) {
        // Rounds up: 10000 bytes in blocks of 4096 make (10000 + 4095) / 4096 = 3 blocks. An empty
        // file would give 0 and is raised to 1, the single empty block it is sent as.
        const quint64 block = static_cast<quint64>(engine.options.blockSize);
        log(answer.log.toStdString() + std::to_string(fileSize) + " bytes in " +
            std::to_string(std::max<quint64>(1, (fileSize + block - 1) / block)) + " blocks");
    }
    nextBlock();
}

// Prepares a block without sending anything; advance does that. assigned is raised first, because
// reaching fileSize is what marks the block as the last.
void UpdateServer::Engine::Connection::nextBlock()
{
    const quint32 count = std::min<quint32>(static_cast<quint32>(engine.options.blockSize), fileSize - assigned);
    assigned += count;
    writeBlockHeader(blockHeader, *file, fileSize, count, assigned == fileSize, projectType);
    headerLeft = BlockHeaderBytes;
    blockLeft = count;
}

UpdateServer::Engine::Engine(const QString &rootFolder, const ServerOptions &options)
    : root(rootFolder), options(options)
{
    // At least one worker must exist: accepting, signals and the retry timer all live on the first
    // one's context.
    const int count = std::max(1, options.threads);
    for (int i = 0; i < count; ++i)
        workers.push_back(std::make_unique<Worker>());
}

// The loader thread uses the engine's fields and has to end first. Signals, timer and acceptor
// belong to the first worker's context, so they go before the workers do. With stopping set,
// connections destroyed at the end no longer post to that context.
UpdateServer::Engine::~Engine()
{
    stopping = true;
    stopLoader();
    signalSet.reset();
    acceptRetry.reset();
    acceptor.reset();
    // Each worker's context goes before its connection set (see Worker).
    workers.clear();
}

void UpdateServer::Engine::log(const std::string &line)
{
    // Keeps lines from mixing. The sink is called with the lock held, so it must not log through
    // the engine itself.
    std::lock_guard<std::mutex> lock(logMutex);
    if (sink) {
        sink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

bool UpdateServer::Engine::load(QString &error, QStringList &problems)
{
    const QString shown = QDir::toNativeSeparators(QDir::cleanPath(root));
    const QFileInfo info(QDir::cleanPath(root));
    if (!info.exists()) {
        error = QStringLiteral("release folder does not exist: %1").arg(shown);
        return false;
    }
    if (!info.isDir()) {
        error = QStringLiteral("release folder is not a folder: %1").arg(shown);
        return false;
    }
    QStringList notes;
    // Problems go back to the caller, while notes are logged here.
    std::shared_ptr<ReleaseCatalogue> loaded = loadCatalogue(root, problems, notes);
    for (const QString &note : qAsConst(notes))
        log(now() + " " + note.toStdString());
    // One usable project type is enough to start; the loader can pick up the others when their
    // stamps change.
    const bool any = std::any_of(loaded->releases.cbegin(), loaded->releases.cend(),
                                 [](const std::shared_ptr<const LoadedRelease> &release) { return bool(release); });
    if (!any) {
        error = QStringLiteral("release folder holds no usable release: %1 (see --help for its layout)").arg(shown);
        return false;
    }
    std::atomic_store(&current, std::shared_ptr<const ReleaseCatalogue>(std::move(loaded)));
    return true;
}

bool UpdateServer::Engine::listen(QString &error)
{
    asio::error_code code;
    // Only a literal IP address is accepted; no name is looked up.
    const asio::ip::address address = asio::ip::make_address(options.host, code);
    if (code) {
        error = QStringLiteral("not an IP address: %1").arg(QString::fromStdString(options.host));
        return false;
    }
    const asio::ip::tcp::endpoint endpoint(address, options.port);
    // Bound to the first worker, so accept handlers run on the thread that calls run.
    acceptor = std::make_unique<asio::ip::tcp::acceptor>(workers.front()->context);
    // Reads code as the failed step left it. Without the acceptor, listeningAddress and port
    // report nothing again.
    const auto failed = [&](const char *step) {
        error = QStringLiteral("cannot listen on %1:%2: %3 (%4)")
                    .arg(QString::fromStdString(options.host))
                    .arg(options.port)
                    .arg(QString::fromStdString(code.message()), QLatin1String(step));
        acceptor.reset();
        return false;
    };
    acceptor->open(endpoint.protocol(), code);
    if (code)
        return failed("open");
    asio::error_code ignored;
    // Lets a restarted server bind while connections of the previous run are still winding down.
    acceptor->set_option(asio::socket_base::reuse_address(true), ignored);
    acceptor->bind(endpoint, code);
    if (code)
        return failed("bind");
    acceptor->listen(options.listenBacklog, code);
    if (code)
        return failed("listen");
    acceptRetry = std::make_unique<asio::steady_timer>(workers.front()->context);
    return true;
}

void UpdateServer::Engine::accept()
{
    // Takes the workers in turn: with three of them, 0, 1, 2, 0. The worker is chosen before the
    // client arrives, because the socket is tied to a context when it is made.
    Worker &worker = *workers[nextWorker++ % workers.size()];
    auto socket = std::make_shared<asio::ip::tcp::socket>(worker.context);
    acceptor->async_accept(*socket, [this, &worker, socket](const asio::error_code &error) {
        onAccepted(error, std::move(*socket), worker);
    });
}

void UpdateServer::Engine::onAccepted(const asio::error_code &error, asio::ip::tcp::socket socket, Worker &worker)
{
    // Returning without another accept ends the chain.
    if (error == asio::error::operation_aborted || stopping)
        return;
    if (error) {
        if (isDescriptorShortage(error))
            return pauseAccepting(error);
        log(now() + " accept failed: " + error.message());
        // Other errors concern a single client, so the next one is accepted at once.
        return accept();
    }
    if (acceptPaused) {
        acceptPaused = false;
        log(now() + " accepting resumed (" + std::to_string(connections.load()) + " connections open)");
    }
    asio::error_code ignored;
    // A client that has already left yields a default address here; its first read or write finds
    // that out.
    const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ignored);
    std::string peer = remote.address().to_string() + ':' + std::to_string(remote.port());
    // Only this chain raises the count, on one thread, so test and increment cannot overtake each
    // other and the limit holds.
    if (connections.load() >= options.maxConnections) {
        refuse(socket, peer);
        return accept();
    }
    ++connections;
    // Small answers leave without delay; files are held together by corking instead.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    // advance goes on until a call would block. A blocking socket would stop there and hold up
    // every client of the thread.
    socket.non_blocking(true, ignored);
    auto moved = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    // The connection is made inside the posted handler, so that the worker's connection set is
    // touched on the worker's own thread.
    asio::post(worker.context, [this, &worker, moved, peer = std::move(peer)]() mutable {
        std::make_shared<Connection>(*this, worker, std::move(*moved), std::move(peer))->start();
    });
    accept();
}

void UpdateServer::Engine::refuse(asio::ip::tcp::socket &socket, const std::string &peer)
{
    log(now() + ' ' + peer + " connection limit of " + std::to_string(options.maxConnections) +
        " reached: error packet sent, disconnecting");
    // No request has been read, so there is no project type to echo.
    const QByteArray packet = makePacket(CmdError, QByteArray(), 0);
    // One attempt that must not wait, because it runs on the accepting thread. The result does not
    // matter, as the socket is closed either way.
    const ssize_t sent = ::send(socket.native_handle(), packet.constData(), static_cast<size_t>(packet.size()),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    Q_UNUSED(sent)
    asio::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
    socket.close(ignored);
}

void UpdateServer::Engine::pauseAccepting(const asio::error_code &error)
{
    // acceptPaused limits the log to one line per shortage, however often the retry fails;
    // onAccepted clears it.
    if (!acceptPaused) {
        acceptPaused = true;
        log(now() + " out of file descriptors (" + error.message() + ") with " + std::to_string(connections.load()) +
            " connections open: accepting paused until one closes");
    }
    // A closing connection cuts the wait short; the timer covers descriptors freed elsewhere.
    retryArmed = true;
    acceptRetry->expires_after(std::chrono::milliseconds(250));
    // The error is not looked at: expiry and cancelling both mean that it is time to accept again.
    // No accept is outstanding until then.
    acceptRetry->async_wait([this](const asio::error_code &) {
        retryArmed = false;
        if (!stopping)
            accept();
    });
}

// Called on whichever thread destroys the connection. The timer and its flag belong to the first
// worker, so the wake-up is posted there.
void UpdateServer::Engine::connectionClosed()
{
    --connections;
    if (stopping)
        return;
    asio::post(workers.front()->context, [this] {
        if (retryArmed)
            acceptRetry->cancel();
    });
}

std::chrono::milliseconds UpdateServer::Engine::sweepInterval() const
{
    // A quarter of the timeout, within 20 to 1000 ms: a timeout of 2000 gives 500, one of 60000
    // gives 1000. An idle client is closed at most about one interval late.
    return std::chrono::milliseconds(std::clamp(options.idleTimeoutMs / 4, 20, 1000));
}

void UpdateServer::Engine::scheduleSweep(Worker &worker)
{
    worker.sweep.expires_after(sweepInterval());
    worker.sweep.async_wait([this, &worker](const asio::error_code &error) {
        if (error)
            return;
        sweep(worker);
        // Armed again only after the sweep is done, so sweeps of one worker never overlap.
        scheduleSweep(worker);
    });
}

void UpdateServer::Engine::sweep(Worker &worker)
{
    const Clock::time_point at = Clock::now();
    const auto limit = std::chrono::milliseconds(options.idleTimeoutMs);
    // Collected first and closed afterwards: a connection's destructor erases from the set, which
    // must not happen while the loop above walks it.
    std::vector<std::shared_ptr<Connection>> idle;
    for (Connection *connection : worker.connections) {
        if (at - connection->lastActivity >= limit)
            idle.push_back(connection->shared_from_this());
    }
    for (const std::shared_ptr<Connection> &connection : idle)
        connection->closeIdle(std::chrono::duration_cast<std::chrono::milliseconds>(at - connection->lastActivity));
    // Clients that have gone leave freed memory in the allocator's arenas: hand it back to the system.
    if (worker.connections.empty() && worker.hadClients) {
        worker.hadClients = false;
        malloc_trim(0);
    }
}

void UpdateServer::Engine::watchReleases()
{
    // For each type, the stamp of the last failure logged.
    std::array<LatestStamp, 6> reported{};
    std::unique_lock<std::mutex> lock(loaderMutex);
    while (!stopping) {
        loaderWake.wait_for(lock, std::chrono::milliseconds(options.reloadIntervalMs),
                            [this] { return stopping.load(); });
        if (stopping)
            break;
        // Loading can take long, and stopLoader needs this mutex to announce the stop. It still
        // waits for a load in progress when it joins.
        lock.unlock();
        const std::shared_ptr<const ReleaseCatalogue> old = catalogue();
        const QVector<int> changed = changedTypes(*old);
        if (!changed.isEmpty()) {
            // Copies pointers, not releases: unchanged types share theirs with the old catalogue,
            // which stays as it is for its readers.
            auto next = std::make_shared<ReleaseCatalogue>(*old);
            bool any = false;
            for (const int type : changed) {
                const size_t slot = static_cast<size_t>(type - 1);
                // Taken before loading, so that a change during the load differs from it and is
                // picked up at the next interval. After a failure the old stamp stays in the
                // catalogue, which is what brings about the next attempt.
                const LatestStamp stamp = stampLatest(root, type);
                auto release = std::make_shared<LoadedRelease>();
                QString error;
                if (loadRelease(root, type, *release, error)) {
                    next->releases[slot] = std::move(release);
                    next->stamps[slot] = stamp;
                    any = true;
                    const LoadedRelease &loaded = *next->releases[slot];
                    log(now() + " release " + loaded.version.toStdString() + " of project type " +
                        std::to_string(type) + " loaded: " + std::to_string(loaded.files.size()) + " files, " +
                        std::to_string(loaded.replyForKept.size()) + " kept older versions");
                    if (!planNote(loaded).isEmpty())
                        log(now() + " " + planNote(loaded).toStdString());
                    for (const QString &link : loaded.skippedFolderLinks)
                        log(now() + " release " + loaded.version.toStdString() + ": folder link " + link.toStdString() +
                            " not followed");
                    for (const QString &special : loaded.skippedSpecialFiles)
                        log(now() + " release " + loaded.version.toStdString() + ": " + special.toStdString() +
                            " is a FIFO, socket or device, not a file: not served");
                } else if (stamp != reported[slot]) {
                    // Tried again at every interval (a descriptor shortage passes), reported once per change.
                    reported[slot] = stamp;
                    const LoadedRelease *kept = old->release(type);
                    log(now() + " " + error.toStdString() + "; still serving " +
                        (kept ? "release " + kept->version.toStdString() : std::string("nothing")) +
                        " for project type " + std::to_string(type));
                }
            }
            // Published once, after all changed types have been tried. If none loaded, the current
            // catalogue stays.
            if (any)
                std::atomic_store(&current, std::shared_ptr<const ReleaseCatalogue>(std::move(next)));
        }
        lock.lock();
    }
}

void UpdateServer::Engine::stopOnSignals()
{
    signalSet = std::make_unique<asio::signal_set>(workers.front()->context, SIGINT, SIGTERM);
    signalSet->async_wait([this](const asio::error_code &error, int) {
        if (!error)
            stop();
    });
}

// Needs the catalogue from load and the acceptor from listen; neither is checked again here.
void UpdateServer::Engine::run()
{
    // sendfile has no flag like MSG_NOSIGNAL, so a client leaving during a download would
    // otherwise end the process.
    std::signal(SIGPIPE, SIG_IGN);
    loader = std::thread([this] { watchReleases(); });
    // Timers and the first accept are set up before any worker thread runs, so nothing else
    // touches the contexts yet.
    for (auto &worker : workers)
        scheduleSweep(*worker);
    accept();
    std::vector<std::thread> threads;
    // The first worker uses the calling thread: four workers need three more threads.
    for (size_t i = 1; i < workers.size(); ++i)
        threads.emplace_back([context = &workers[i]->context] { context->run(); });
    workers.front()->context.run();
    for (std::thread &thread : threads)
        thread.join();
    stopLoader();
}

// Ends the contexts' loops without closing any client; connections go when the engine is
// destroyed. Stopping a context is allowed from any thread.
void UpdateServer::Engine::stop()
{
    stopping = true;
    for (auto &worker : workers)
        worker->context.stop();
}

void UpdateServer::Engine::stopLoader()
{
    {
        // With the flag set under the mutex, the loader cannot miss the wake-up between testing
        // stopping and going to sleep.
        std::lock_guard<std::mutex> lock(loaderMutex);
        stopping = true;
    }
    loaderWake.notify_all();
    // Both run and the destructor come here; the second call finds nothing to join.
    if (loader.joinable())
        loader.join();
}

// Paths are built by appending to the root, hence the trailing slash. Being absolute, they do not
// depend on later changes of the working folder.
UpdateServer::UpdateServer(const QString &rootFolder, const ServerOptions &options)
    : engine(std::make_unique<Engine>(withTrailingSlash(QFileInfo(rootFolder).absoluteFilePath()), options))
{
}

// Defined here because destroying the unique_ptr needs the complete Engine type.
UpdateServer::~UpdateServer() = default;

void UpdateServer::setLogSink(std::function<void(const std::string &)> sink)
{
    // Set without taking the log mutex, so it belongs before load and run, while no other thread
    // logs.
    engine->sink = std::move(sink);
}

bool UpdateServer::load(QString &error, QStringList &problems)
{
    return engine->load(error, problems);
}

bool UpdateServer::listen(QString &error)
{
    return engine->listen(error);
}

QString UpdateServer::listeningAddress() const
{
    asio::error_code ignored;
    return engine->acceptor ? QString::fromStdString(engine->acceptor->local_endpoint(ignored).address().to_string())
                            : QString();
}

std::uint16_t UpdateServer::port() const
{
    asio::error_code ignored;
    // Asks the socket, not the options: when port 0 was requested, this is the port the system
    // chose. Before a successful listen it is 0.
    return engine->acceptor ? engine->acceptor->local_endpoint(ignored).port() : 0;
}

void UpdateServer::stopOnSignals()
{
    engine->stopOnSignals();
}

void UpdateServer::run()
{
    engine->run();
}

void UpdateServer::stop()
{
    engine->stop();
}
