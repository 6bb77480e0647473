// The host program of the end-to-end installations: appends one line, "started" and its arguments, to
// host-started.txt beside itself each time it starts, and ends. Built for Linux and for Windows.
#include <QCoreApplication>
#include <QFile>
#include <QStringList>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QFile record(QCoreApplication::applicationDirPath() + QStringLiteral("/host-started.txt"));
    if (!record.open(QIODevice::WriteOnly | QIODevice::Append))
        return 1;
    QStringList line{QStringLiteral("started")};
    line += QCoreApplication::arguments().mid(1);
    record.write(line.join(QLatin1Char(' ')).toUtf8() + '\n');
    return record.flush() ? 0 : 1;
}
