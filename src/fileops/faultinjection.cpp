#include "fileops/faultinjection.h"

#ifdef UPDATE_FAULT_INJECTION
#include "base/logging.h"
#include "config/constants.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>
#include <QStringList>

#include <csignal>
#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif
#endif

namespace {

int stepCount = 0;

#ifdef UPDATE_FAULT_INJECTION
// "N" or "N:BYTES" for every run, "helper:N" only for a run in the helper role.
QList<QByteArray> seamValue(const char *name)
{
    QList<QByteArray> parts = qgetenv(name).split(':');
    if (parts.value(0) == "helper") {
        const bool helperRole = QCoreApplication::arguments().contains(QString::fromLatin1(names::ArgUpdateHelper));
        if (!helperRole)
            return {};
        parts.removeFirst();
    } else if (QCoreApplication::arguments().contains(QString::fromLatin1(names::ArgUpdateHelper))) {
        // The helper-role run inherits the environment of the run that handed over.
        return {};
    }
    return parts;
}

void injectFaults()
{
    static const QList<QByteArray> kill = seamValue("UPDATE_TEST_KILL_AFTER_OP");
    static const QList<QByteArray> limit = seamValue("UPDATE_TEST_FILE_LIMIT_AFTER_OP");
#ifndef Q_OS_WIN
    if (limit.size() == 2 && stepCount == limit.at(0).toInt()) {
        const rlim_t bytes = static_cast<rlim_t>(limit.at(1).toLongLong());
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit fileLimit{bytes, bytes};
        setrlimit(RLIMIT_FSIZE, &fileLimit);
    }
    if (!kill.isEmpty() && stepCount == kill.at(0).toInt()) {
        // The records of the last 50 ms would die with the process: the tests read the log of the killed run.
        flushLog();
        ::kill(getpid(), SIGKILL);
    }
#else
    if (!kill.isEmpty() && stepCount == kill.at(0).toInt()) {
        flushLog();
        TerminateProcess(GetCurrentProcess(), 137);
    }
#endif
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
