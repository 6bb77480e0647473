/*
 * Hashes queued chunks in order on one worker thread while the caller goes on with its own work.
 * One mutex guards the queue, the byte count and the flags, and one condition variable serves the
 * waits of both sides. The worker hashes outside the lock, so reset and result touch the hash only
 * when the queue is empty and no chunk is being hashed.
 */
#include "http/backgrounddigest.h"

BackgroundDigest::BackgroundDigest() : worker(&BackgroundDigest::run, this) {}

// Stopping does not cut the queue short: the worker leaves only once it is empty, so join waits
// for every chunk still queued.
BackgroundDigest::~BackgroundDigest()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    worker.join();
}

void BackgroundDigest::waitUntilIdle(std::unique_lock<std::mutex> &lock)
{
    changed.wait(lock, [this] { return queue.empty() && !hashing; });
}

void BackgroundDigest::reset()
{
    std::unique_lock<std::mutex> lock(mutex);
    queue.clear();
    // The chunk being hashed still counts until the worker is done with it; only then is nothing pending.
    waitUntilIdle(lock);
    pendingBytes = 0;
    hash.reset();
}

void BackgroundDigest::addData(const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return;
    std::unique_lock<std::mutex> lock(mutex);
    // The total is tested before this chunk is counted, so one chunk may carry it past the limit;
    // a chunk larger than the whole limit still gets in.
    changed.wait(lock, [this] { return pendingBytes < MaxPendingBytes; });
    queue.push_back(chunk);
    pendingBytes += chunk.size();
    lock.unlock();
    changed.notify_all();
}

QByteArray BackgroundDigest::result()
{
    std::unique_lock<std::mutex> lock(mutex);
    waitUntilIdle(lock);
    return hash.result();
}

void BackgroundDigest::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty())
            return; // stopping, nothing left
        const QByteArray chunk = std::move(queue.front());
        queue.pop_front();
        hashing = true;
        lock.unlock();
        hash.addData(chunk);
        lock.lock();
        hashing = false;
        pendingBytes -= chunk.size();
        changed.notify_all();
    }
}
