// update-server: serves the latest release of each project type to the tool's TCP channel.
#include "server/updateserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTextStream>

#include <cstdio>

namespace {

const char *Description = "Serves update releases to update.exe over its TCP protocol.\n"
                          "\n"
                          "Release folder layout (FOLDER):\n"
                          "  FOLDER/<type>/latest.txt      first line: the version text of the latest release\n"
                          "                                of project type <type> (1 to 6)\n"
                          "  FOLDER/<type>/<version>/...   the files of that version, at their paths in the\n"
                          "                                installation (hidden files are not served)\n"
                          "\n"
                          "A client whose version equals the latest one gets no update. Any other version gets\n"
                          "the latest release's files; when FOLDER/<type>/<its version>/ is kept too, only the\n"
                          "files whose content differs from it. latest.txt is read at every request, so a new\n"
                          "release is published by adding its folder and then rewriting latest.txt.\n"
                          "\n"
                          "Prints \"listening on HOST:PORT\" on standard output once it accepts clients (with\n"
                          "--port 0 the system picks the port), and one line per request on standard error.";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("update-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(Description));
    parser.addHelpOption();
    const QCommandLineOption hostOption(QStringLiteral("host"),
                                        QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("TCP port (default 8888, 0: any free port)."),
                                        QStringLiteral("port"), QStringLiteral("8888"));
    const QCommandLineOption blockOption(QStringLiteral("block-size"),
                                         QStringLiteral("Bytes of file data per packet (default 65536)."),
                                         QStringLiteral("bytes"), QString::number(UpdateServer::DefaultBlockSize));
    parser.addOption(hostOption);
    parser.addOption(portOption);
    parser.addOption(blockOption);
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("The release folder (layout above)."));
    parser.process(app);

    QTextStream err(stderr);
    const auto fail = [&err](const QString &text) {
        err << "update-server: " << text << '\n';
        err.flush();
        return 1;
    };

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return fail(QStringLiteral("expected one release folder (see --help)"));

    QHostAddress address;
    if (!address.setAddress(parser.value(hostOption)))
        return fail(QStringLiteral("not an IP address: %1").arg(parser.value(hostOption)));
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk, 10);
    if (!portOk || port > 65535)
        return fail(QStringLiteral("not a port number: %1").arg(parser.value(portOption)));
    bool blockOk = false;
    const int blockSize = parser.value(blockOption).toInt(&blockOk, 10);
    if (!blockOk || blockSize < 1 || blockSize > UpdateServer::MaxBlockSize)
        return fail(QStringLiteral("block size must be 1 to %1 bytes: %2")
                        .arg(UpdateServer::MaxBlockSize)
                        .arg(parser.value(blockOption)));

    UpdateServer server(positional.first());
    server.setBlockSize(blockSize);
    QString error;
    QStringList problems;
    const bool usable = server.checkRoot(error, problems);
    for (const QString &problem : qAsConst(problems))
        err << "update-server: warning: " << problem << '\n';
    err.flush();
    if (!usable)
        return fail(error);

    QObject::connect(&server, &UpdateServer::logLine, [&err](const QString &line) {
        err << line << '\n';
        err.flush();
    });
    if (!server.listen(address, static_cast<quint16>(port)))
        return fail(
            QStringLiteral("cannot listen on %1:%2: %3").arg(address.toString()).arg(port).arg(server.errorString()));

    QTextStream out(stdout);
    out << "listening on " << server.serverAddress().toString() << ':' << server.serverPort() << '\n';
    out.flush();
    return app.exec();
}
