#include "control/runsequence.h"

#include "base/logging.h"
#include "config/configstore.h"
#include "config/constants.h"
#include "control/controler.h"
#include "fileops/applysession.h"
#include "fileops/cleanup.h"
#include "fileops/selfupdateproof.h"

#include <QApplication>
#include <QJsonObject>

int runSequence(CControler &controler, const QStringList &arguments)
{
    // Logging, settings and the instance lock are set up: update-helper, which waits for this after a
    // self-update, may stop waiting. First, before any file is touched.
    fileops::proveStart(controler.applicationFolder(), arguments);
    // An apply that an earlier run could not finish is finished or undone before anything else looks at
    // the installation (the single-instance lock is ours already).
    if (fileops::recoverInterruptedApply(controler.applicationFolder(),
                                         arguments.contains(QString::fromLatin1(names::ArgUpdateHelper))))
        ConfigStore::instance().reload();
    // The instance lock keeps update-helper out of its replace step now, so its copies are no longer in use.
    fileops::removeSelfUpdateCopies(controler.applicationFolder());
    if (!controler.init()) {
        if (arguments.contains(QString::fromLatin1(names::ArgConsole))) {
            // "update" stays true so that a caller which only looks at it does not take the failure
            // for "nothing to do".
            QJsonObject report;
            report.insert(QStringLiteral("success"), false);
            report.insert(QStringLiteral("update"), true);
            report.insert(QStringLiteral("errormsg"), QStringLiteral("Controller initialization failed"));
            controler.printReport(report);
        }
        return controler.recordOutcome(1);
    }

    if (!controler.parseArguments(arguments)) {
        controler.runHelperMode();
        return controler.recordOutcome(0);
    }

    controler.startUpdate();
    const bool console = controler.currentRunMode() == RunModeConsole;
    // A TCP download whose windows were closed ends before the event loop would run.
    if (!controler.isWindowVisible())
        return controler.recordOutcome(console ? controler.consoleExitCode() : 0);
    logDebug("a.exec()");
    const int loopCode = QApplication::exec();
    // A console caller learns from the exit code whether the update went through (an exit asked for with its
    // own code keeps it).
    return controler.recordOutcome(console && loopCode == 0 ? controler.consoleExitCode() : loopCode);
}

int runSequence()
{
    CControler controler;
    return runSequence(controler, QCoreApplication::arguments());
}
