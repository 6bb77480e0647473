// The digest of a byte stream, computed on a worker thread so that hashing overlaps receiving and writing.
// The HTTP channel's MD5 and the SHA-256 of the signed release check both hash this way.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// A streaming hash that BackgroundDigest feeds from its worker; used by one thread at a time.
class StreamHash
{
public:
    virtual ~StreamHash() = default;
    virtual void reset() = 0;
    virtual void addData(const QByteArray &data) = 0;
    virtual QByteArray result() = 0;
};

class BackgroundDigest
{
public:
    explicit BackgroundDigest(QCryptographicHash::Algorithm algorithm);
    explicit BackgroundDigest(std::unique_ptr<StreamHash> hash);
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest &) = delete;
    BackgroundDigest &operator=(const BackgroundDigest &) = delete;

    // Drops what is queued or hashed so far and starts a new digest.
    void reset();
    // Queues a chunk; waits while too much is still unhashed, which bounds memory. A chunk that owns its bytes is
    // shared, not copied; one over borrowed bytes (QByteArray::fromRawData) is copied, as its buffer may change
    // as soon as this returns.
    void addData(const QByteArray &chunk);
    // Queues bytes that stay where they are, unchanged, until the next result() or reset() has returned (a mapped
    // file's): nothing is copied.
    void addLasting(const char *data, qint64 size);
    // The digest of everything added since the last reset, once the worker has caught up; starts a new digest.
    QByteArray result();

private:
    void enqueue(QByteArray chunk);
    void run();
    void waitUntilIdle(std::unique_lock<std::mutex> &lock);

    static constexpr qint64 MaxPendingBytes = 8 * 1024 * 1024;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> queue;
    qint64 pendingBytes = 0;
    bool hashing = false;
    bool stopping = false;
    std::unique_ptr<StreamHash> hash; // touched by the worker only while hashing is set
    std::thread worker;
};
