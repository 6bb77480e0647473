/*
 * Hashes a byte stream on a worker thread while the caller goes on producing data. Chunks pass
 * through a queue in the order added, and the worker feeds them to the hash one by one. One mutex
 * guards the queue, byte count and flags; one condition variable wakes the worker for new chunks
 * and callers for room or idleness.
 */
#include "base/backgrounddigest.h"

namespace {

class QtHash : public StreamHash
{
public:
    explicit QtHash(QCryptographicHash::Algorithm algorithm) : hash(algorithm) {}
    void reset() override { hash.reset(); }
    void addData(const QByteArray &data) override { hash.addData(data); }
    QByteArray result() override
    {
        const QByteArray digest = hash.result();
        hash.reset();
        return digest;
    }

private:
    QCryptographicHash hash;
};

} // namespace

BackgroundDigest::BackgroundDigest(QCryptographicHash::Algorithm algorithm)
    : BackgroundDigest(std::make_unique<QtHash>(algorithm))
{
}

BackgroundDigest::BackgroundDigest(std::unique_ptr<StreamHash> streamHash)
    : hash(std::move(streamHash)), worker(&BackgroundDigest::run, this)
{
}

BackgroundDigest::~BackgroundDigest()
{
    {
        // Set under the mutex, so the worker cannot miss the wake-up between testing its condition
        // and going to sleep.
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
    // Dropped chunks never reach the worker's subtraction, so the count is cleared here, after the
    // wait: earlier, the running chunk would take it below zero.
    pendingBytes = 0;
    hash->reset();
}

void BackgroundDigest::addData(const QByteArray &chunk)
{
    QByteArray owned = chunk;
    // Borrowed bytes have no allocation of their own (Qt 5 QByteArray::fromRawData); the worker gets a copy.
    if (!owned.isEmpty() && !owned.data_ptr()->isMutable())
        owned = QByteArray(chunk.constData(), chunk.size());
    enqueue(std::move(owned));
}

void BackgroundDigest::addLasting(const char *data, qint64 size)
{
    enqueue(QByteArray::fromRawData(data, static_cast<int>(size)));
}

void BackgroundDigest::enqueue(QByteArray chunk)
{
    if (chunk.isEmpty())
        return;
    const qint64 size = chunk.size();
    std::unique_lock<std::mutex> lock(mutex);
    // Tested before the chunk is added, so even an oversized one gets in: with 7 MiB pending, 4
    // MiB more makes 11 MiB and the next call waits.
    changed.wait(lock, [this] { return pendingBytes < MaxPendingBytes; });
    queue.push_back(std::move(chunk));
    pendingBytes += size;
    lock.unlock();
    changed.notify_all();
}

QByteArray BackgroundDigest::result()
{
    std::unique_lock<std::mutex> lock(mutex);
    waitUntilIdle(lock);
    return hash->result();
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
        // Runs unlocked so that callers can queue more meanwhile; the hashing flag keeps result()
        // and reset() off the hash.
        hash->addData(chunk);
        lock.lock();
        hashing = false;
        pendingBytes -= chunk.size();
        changed.notify_all();
    }
}
