/*
 * Counts the cores open to this process and spreads indexed tasks over that many threads. The
 * workers share two atomics: next hands out indexes, and firstFailure holds the lowest failed one
 * and stops later starts. The calling thread works too, then joins the helpers before it reads the
 * outcome.
 */
#include "base/parallelrun.h"

#include <QThread>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sched.h>
#endif

int usableCoreCount()
{
    // QThread::idealThreadCount counts the machine's cores, also those the process may not use.
#ifdef Q_OS_WIN
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
        int cores = 0;
        // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, which counts 3
        // cores.
        for (; processMask != 0; processMask &= processMask - 1)
            ++cores;
        return cores;
    }
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    return std::max(1, QThread::idealThreadCount());
}

int runInParallel(int count, const std::function<bool(int index)> &task, int threads)
{
    std::atomic<int> next{0};
    std::atomic<int> firstFailure{INT_MAX};
    const auto work = [&]() {
        for (;;) {
            const int index = next.fetch_add(1);
            // Every later index is higher still: nothing after a failure needs to start.
            if (index >= count || index > firstFailure.load())
                return;
            if (task(index))
                continue;
            int lowest = firstFailure.load();
            // A failed exchange reloads lowest, so the loop ends once a lower index is stored:
            // with 3 stored, a failing 5 changes nothing, a failing 2 replaces it.
            while (index < lowest && !firstFailure.compare_exchange_weak(lowest, index)) {
            }
        }
    };
    // With 8 threads and 3 tasks this gives 2 helpers beside the caller.
    const int helpers = std::min(std::max(threads, 1), std::max(count, 1)) - 1;
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(helpers));
    for (int i = 0; i < helpers; ++i)
        pool.emplace_back(work);
    work();
    for (std::thread &thread : pool)
        thread.join();
    return firstFailure.load() == INT_MAX ? -1 : firstFailure.load();
}
