// A broken update.exe for the self-update tests: it carries the start-proof marker, as an update.exe that knows
// the proof does, and never gives the proof. Its own file says how it fails: ending in "\nhang\n" it waits for
// ever, ending in "\nexit <code>\n" it ends at once with that code, else at once with exit code 3. Built for
// Linux and for Windows.
#include "config/constants.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QFile self(QCoreApplication::applicationFilePath());
    const QByteArray content = self.open(QIODevice::ReadOnly) ? self.readAll() : QByteArray();
    const QByteArray lastLine = content.mid(content.lastIndexOf('\n', content.size() - 2) + 1).trimmed();
    if (lastLine == "hang") {
        for (;;)
            QThread::sleep(60);
    }
    std::fprintf(stderr, "broken on purpose; knows \"%s\" but does not prove it\n", names::StartProofMarker);
    bool number = false;
    const int code = lastLine.startsWith("exit ") ? lastLine.mid(5).toInt(&number) : 0;
    return number ? code : 3;
}
