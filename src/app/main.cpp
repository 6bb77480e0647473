// Process entry of update.exe: application, icon, logging, command line, single-instance guard.
#include "base/instanceguard.h"
#include "base/logging.h"
#include "control/runsequence.h"
#include "ui/resources.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
#ifdef Q_OS_LINUX
    // Without a display (servers, CI) the windows still work, drawn off screen.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QApplication app(argc, argv);
    initResources();
    // The icon is named "qrc:/res/logo.ico"; QIcon reads resources through the ":" prefix.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/res/logo.ico")));

    initLogging();
    logDebug("Command Line Arguments:");
    for (int i = 0; i < QCoreApplication::arguments().size(); ++i)
        logDebug(QStringLiteral("argv[") + QString::number(i) + QStringLiteral("] =") +
                 QCoreApplication::arguments().at(i));

    if (!acquireInstanceLock())
        return 1;

    return runSequence();
}
