// MD5 of a byte stream, computed on a worker thread so that hashing overlaps receiving and writing.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

class BackgroundDigest
{
public:
    BackgroundDigest();
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest &) = delete;
    BackgroundDigest &operator=(const BackgroundDigest &) = delete;

    // Drops what is queued or hashed so far and starts a new digest.
    void reset();
    // Queues a chunk (shared, not copied); waits while too much is still unhashed, which bounds memory.
    void addData(const QByteArray &chunk);
    // The digest of everything added since the last reset, once the worker has caught up.
    QByteArray result();

private:
    void run();
    void waitUntilIdle(std::unique_lock<std::mutex> &lock);

    static constexpr qint64 MaxPendingBytes = 8 * 1024 * 1024;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> queue;
    qint64 pendingBytes = 0;
    bool hashing = false;
    bool stopping = false;
    QCryptographicHash hash{QCryptographicHash::Md5}; // touched by the worker only while hashing is set
    std::thread worker;
};
