// A bounded pool of worker threads for independent tasks, one thread per core the process may use, so that
// work over many files (their digests, their patches) keeps every core busy and reports in the callers' order.
#pragma once

#include <functional>

// The cores this process may run on (its affinity mask, which taskset or a job object narrows), at least 1.
int usableCoreCount();

// Runs task(0) to task(count - 1) on at most threads threads, the calling one among them; indexes are handed
// out in ascending order, so results stored by index come back in the callers' order. Returns -1 when every
// task returned true, otherwise the lowest index whose task returned false: once a task fails, no task with a
// higher index is started, and those with a lower one still run, so the first failure in order is the one
// reported whatever the threads' timing. Tasks run at the same time and must not throw.
int runInParallel(int count, const std::function<bool(int index)> &task, int threads = usableCoreCount());
