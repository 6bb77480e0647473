// delayed-start <program> [arguments...]: starts the program about one second later, detached, and
// returns at once.
#include "base/commandhelp.h"
#include "fileops/delayedstart.h"

#include <QCoreApplication>
#include <QStringList>

#include <iostream>

// Answers help and version requests before any Qt object is built, then passes the named program
// and its arguments to startDelayed, ending with 2 if no program was named.
int main(int argc, char *argv[])
{
    if (answeredHelpOrVersion(argc, argv, "delayed-start",
                              "Usage: delayed-start <program> [arguments...]\n"
                              "Starts the program with the arguments about one second later, detached, and returns at "
                              "once,\nas update.exe starts the host program after an update.\n"))
        return 0;
    QCoreApplication app(argc, argv);
    // Drops the tool's own name, so the first entry is the program to start.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty()) {
        std::cerr << "usage: delayed-start <program> [arguments...]" << std::endl;
        return 2;
    }
    startDelayed(arguments.first(), arguments.mid(1));
    return 0;
}
