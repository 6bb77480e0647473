// Process entry of update.exe: application, icon, logging, command line, single-instance guard.
#include "base/commandhelp.h"
#include "base/instanceguard.h"
#include "base/logging.h"
#include "control/runsequence.h"
#include "ui/resources.h"

#include <QApplication>
#include <QIcon>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#endif

namespace {

const char *const Usage =
    "Usage: update.exe [console]\n"
    "       update.exe updatehelper HelperSuccess|HelperFaile\n"
    "\n"
    "Keeps the application in this folder up to date, as system.cfg beside update.exe describes it: asks the\n"
    "TCP update server ([Server]) or else the HTTP one ([Update] URL) for a newer version, downloads it with a\n"
    "progress window, backs up and replaces the installed files (rolling back on failure), records the new\n"
    "version in [General] Version and update/update.ini, and starts the host program ([Update] HostExe).\n"
    "\n"
    "  (none)        window mode\n"
    "  console       also prints the check's result as one JSON line on standard output:\n"
    "                {\"errormsg\":\"\",\"success\":true,\"update\":true}\n"
    "  updatehelper  finishes (HelperSuccess) or undoes (HelperFaile) a self-update; the update helper\n"
    "                program ([Update] UpdateHelperExe) starts it, adding HelperProof (show at once that\n"
    "                this program runs: update/self-update-proof.txt) or HelperReason <why it undoes>\n"
    "  --help        this text\n"
    "  --version     the version of update.exe\n"
    "\n"
    "Exit codes: 0 done, or nothing to do; 1 another instance runs, or the set-up failed (no system.cfg, ...).\n"
    "In console mode also: 2 the download failed or was cancelled, 3 the update was not applied (rolled back),\n"
    "4 the rollback failed too.\n";

} // namespace

int main(int argc, char *argv[])
{
    // Before the application object, the log and the instance lock: asking for help touches nothing.
    if (answeredHelpOrVersion(argc, argv, "update.exe", Usage))
        return 0;
#ifdef Q_OS_WIN
    // The records already end in CR LF and the report line in LF: the C runtime's text mode would make the
    // first "\r\r\n". Binary, standard output carries the same bytes as on Linux.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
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
