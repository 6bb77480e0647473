/*
 * Runs the whole sequence while two timers work in its event loops: one polls the user callback,
 * the other ends a run that hangs.
 */
#include "support/userrun.h"

#include "control/controler.h"
#include "control/runsequence.h"

#include <QApplication>
#include <QDebug>
#include <QTimer>
#include <QWidget>

int runSequenceAsUser(const QStringList &arguments, const std::function<bool()> &user, UserActs acts)
{
    bool userDone = false;
    QTimer userTimer;
    QObject::connect(&userTimer, &QTimer::timeout, [&] {
        // After the first true the callback is not called again, so the user acts once.
        if (!userDone && user())
            userDone = true;
    });
    userTimer.start(20);
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, qApp, [] { QCoreApplication::exit(99); });
    watchdog.start(15000);

    CControler controler;
    const int exitCode = runSequence(controler, arguments);
    userTimer.stop();
    watchdog.stop();
    if (!userDone && acts == UserActs::Always) {
        // The return value -2 replaces the real exit code, so the warning keeps it for the test
        // log.
        qWarning() << "the user found nothing to do; exit code" << exitCode;
        return -2;
    }
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) {
            qWarning() << "still visible:" << window << "exit code" << exitCode;
            return -3;
        }
    }
    return exitCode;
}
