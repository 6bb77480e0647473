#include "fileops/faultinjection.h"

#ifdef UPDATE_FAULT_INJECTION
#include <QByteArray>
#include <QList>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

int stepCount = 0;

#ifdef UPDATE_FAULT_INJECTION
int numberIn(const char *name, int index)
{
    const QList<QByteArray> parts = qgetenv(name).split(':');
    return index < parts.size() ? parts.at(index).toInt() : 0;
}

void injectFaults()
{
    static const int killAfter = numberIn("UPDATE_TEST_KILL_AFTER_OP", 0);
    static const int limitAfter = numberIn("UPDATE_TEST_FILE_LIMIT_AFTER_OP", 0);
    if (limitAfter > 0 && stepCount == limitAfter) {
        const rlim_t bytes = static_cast<rlim_t>(numberIn("UPDATE_TEST_FILE_LIMIT_AFTER_OP", 1));
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (killAfter > 0 && stepCount == killAfter)
        kill(getpid(), SIGKILL);
}
#endif

} // namespace

namespace fileops {

void applyStepDone()
{
    ++stepCount;
#ifdef UPDATE_FAULT_INJECTION
    injectFaults();
#endif
}

int applyStepCount()
{
    return stepCount;
}

} // namespace fileops
