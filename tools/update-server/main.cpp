// update-server: serves the latest release of each project type to the tool's TCP channel.
#include "server/updateserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <sys/resource.h>

#include <cstdio>
#include <thread>

namespace {

// Shown by --help. The line breaks and indents are set by hand to keep the layout columns aligned.
// The "listening on" line promised at the end is printed by main, so the two have to change
// together.
const char *Description = "Serves update releases to update.exe over its TCP protocol.\n"
                          "\n"
                          "Release folder layout (FOLDER):\n"
                          "  FOLDER/<type>/latest.txt      first line: the version text of the latest release\n"
                          "                                of project type <type> (1 to 6)\n"
                          "  FOLDER/<type>/<version>/...   the files of that version, at their paths in the\n"
                          "                                installation (hidden files are not served)\n"
                          "\n"
                          "A client whose version is older than the latest one (compared as version numbers)\n"
                          "gets the latest release's files; when FOLDER/<type>/<its version>/ is kept too, only\n"
                          "the files whose content differs from it (update/release.txt and its .sig always).\n"
                          "A client of the latest version or a newer one gets no update. Each release is listed\n"
                          "and compared once, when it is loaded; a change of latest.txt is picked up within the\n"
                          "reload interval, so a new release is published by adding its folder and then\n"
                          "rewriting latest.txt. Links to folders are not followed; a link to a file is served\n"
                          "only when the file lies inside the release, otherwise the release is refused.\n"
                          "  FOLDER/<type>/recall.txt      (update-publish recall) while it names the version of\n"
                          "                                latest.txt, that release goes to every other version\n"
                          "  FOLDER/<type>/rollout.txt     (update-publish rollout) \"<version> <share>\": that\n"
                          "                                newer release goes to the share of the installations\n"
                          "                                whose identity is inside it\n"
                          "A change of either is picked up like one of latest.txt.\n"
                          "\n"
                          "Prints \"listening on HOST:PORT\" on standard output once it accepts clients (with\n"
                          "--port 0 the system picks the port), and one line per request on standard error.";

} // namespace

// Reads the options into ServerOptions, sets the descriptor limit, then loads the releases,
// listens and runs. The order matters: the limit is in place before the server is created, and the
// releases are loaded before the first client can connect. Every refusal made here returns 1 with
// a line on standard error.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("update-server"));

    // Supplies the default values given to the parser below, so an option left out goes through
    // the same range checks and conversions as one that was typed.
    const ServerOptions defaults;
    // hardware_concurrency() may return 0 when the number is unknown; the server then counts one
    // processor.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(Description));
    parser.addHelpOption();
    const QCommandLineOption hostOption(QStringLiteral("host"),
                                        QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                        QStringLiteral("address"), QString::fromStdString(defaults.host));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("TCP port (default 8888, 0: any free port)."),
                                        QStringLiteral("port"), QString::number(defaults.port));
    const QCommandLineOption blockOption(QStringLiteral("block-size"),
                                         QStringLiteral("Bytes of file data per packet (default 262144)."),
                                         QStringLiteral("bytes"), QString::number(ServerOptions::DefaultBlockSize));
    const QCommandLineOption threadsOption(
        QStringLiteral("threads"),
        QStringLiteral("Worker threads (default and 0: one per processor, here %1).").arg(cores),
        QStringLiteral("count"), QString::number(cores));
    const QCommandLineOption connectionsOption(
        QStringLiteral("max-connections"),
        QStringLiteral("Clients served at once (default %1); one more gets the error packet and is closed.")
            .arg(defaults.maxConnections),
        QStringLiteral("count"), QString::number(defaults.maxConnections));
    // The default goes from milliseconds to seconds here and back to milliseconds after parsing,
    // like a typed value.
    const QCommandLineOption idleOption(
        QStringLiteral("idle-timeout"),
        QStringLiteral("Seconds a client may send and take nothing before it is closed (default 60)."),
        QStringLiteral("seconds"), QString::number(defaults.idleTimeoutMs / 1000));
    const QCommandLineOption reloadOption(QStringLiteral("reload-interval"),
                                          QStringLiteral("Seconds between looks at the latest.txt files (default 1)."),
                                          QStringLiteral("seconds"), QString::number(defaults.reloadIntervalMs / 1000));
    const QCommandLineOption openFilesOption(
        QStringLiteral("max-open-files"),
        QStringLiteral("Lower the limit of open file descriptors (RLIMIT_NOFILE) to this number."),
        QStringLiteral("count"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"),
                                         QStringLiteral("Log no line per request, only refusals and errors."));
    for (const QCommandLineOption &option : {hostOption, portOption, blockOption, threadsOption, connectionsOption,
                                             idleOption, reloadOption, openFilesOption, quietOption})
        parser.addOption(option);
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QStringLiteral("The release folder (layout above)."));
    // process() ends the program itself for --help and for an unknown option, so the code below
    // sees only a well-formed command line.
    parser.process(app);

    QTextStream err(stderr);
    // Returns the exit code, so that a check can print its reason and leave main in one statement.
    const auto fail = [&err](const QString &text) {
        err << "update-server: " << text << '\n';
        err.flush();
        return 1;
    };
    // Accepts fractions, which the time options need, and includes both limits. Text that is no
    // number fails through ok, and "nan" fails because its comparisons are false. value is
    // overwritten even when the check fails, so it may be used only after a true result.
    const auto number = [&parser](const QCommandLineOption &option, double low, double high, double &value) {
        bool ok = false;
        value = parser.value(option).toDouble(&ok);
        return ok && value >= low && value <= high;
    };

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return fail(QStringLiteral("expected one release folder (see --help)"));

    ServerOptions options;
    options.host = parser.value(hostOption).toStdString();
    double value = 0;
    // The range is tested first, which keeps the cast defined. The comparison then refuses
    // fractions: 80.5 becomes 80 and differs. The port is the only option checked this way; the
    // other whole numbers are cut, so a block size of 4096.7 gives 4096.
    if (!number(portOption, 0, 65535, value) || value != static_cast<int>(value))
        return fail(QStringLiteral("not a port number: %1").arg(parser.value(portOption)));
    options.port = static_cast<std::uint16_t>(value);
    if (!number(blockOption, 1, ServerOptions::MaxBlockSize, value))
        return fail(QStringLiteral("block size must be 1 to %1 bytes: %2")
                        .arg(ServerOptions::MaxBlockSize)
                        .arg(parser.value(blockOption)));
    options.blockSize = static_cast<int>(value);
    if (!number(threadsOption, 0, 1024, value))
        return fail(QStringLiteral("threads must be 0 to 1024: %1").arg(parser.value(threadsOption)));
    // An explicit 0 means one thread per processor, the same number the option has as its default.
    options.threads = value == 0 ? static_cast<int>(cores) : static_cast<int>(value);
    // The upper limit keeps the cast below within the range of int.
    if (!number(connectionsOption, 1, 10000000, value))
        return fail(QStringLiteral("connection limit must be at least 1: %1").arg(parser.value(connectionsOption)));
    options.maxConnections = static_cast<int>(value);
    if (!number(idleOption, 0.05, 86400, value))
        return fail(QStringLiteral("idle time-out must be 0.05 to 86400 seconds: %1").arg(parser.value(idleOption)));
    // The limits suit the conversion: 0.05 seconds give 50 ms, so the time-out cannot become 0,
    // and 86400 seconds give 86400000 ms, which still fits an int.
    options.idleTimeoutMs = static_cast<int>(value * 1000);
    if (!number(reloadOption, 0.01, 86400, value))
        return fail(
            QStringLiteral("reload interval must be 0.01 to 86400 seconds: %1").arg(parser.value(reloadOption)));
    // The shortest interval, 0.01 seconds, gives 10 ms, so the result cannot become 0 either.
    options.reloadIntervalMs = static_cast<int>(value * 1000);
    options.logRequests = !parser.isSet(quietOption);
    // Every client is a descriptor: take what the system allows (the soft limit is often 1024), or the
    // lower limit asked for.
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit changes. A process may raise it up to the hard limit without special
    // rights.
    limit.rlim_cur = limit.rlim_max;
    if (parser.isSet(openFilesOption)) {
        if (!number(openFilesOption, 8, 1 << 30, value))
            return fail(QStringLiteral("open file limit must be at least 8: %1").arg(parser.value(openFilesOption)));
        // A number above the hard limit is lowered to it without a message: 4096 asked for with a
        // hard limit of 1024 gives 1024.
        limit.rlim_cur = std::min<rlim_t>(static_cast<rlim_t>(value), limit.rlim_max);
    }
    // A failure ends the program only when a limit was asked for. Otherwise raising it was just an
    // attempt, and the server goes on with the limit it has.
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 && parser.isSet(openFilesOption))
        return fail(QStringLiteral("cannot set the open file limit to %1").arg(parser.value(openFilesOption)));

    UpdateServer server(positional.first(), options);
    // Set up before loading, so it is in place before any client is served.
    server.stopOnSignals();
    QString error;
    QStringList problems;
    // Problems are warnings and do not stop the start by themselves; they are printed whether or
    // not the load succeeded, ahead of the error that ends the program.
    const bool usable = server.load(error, problems);
    for (const QString &problem : qAsConst(problems))
        err << "update-server: warning: " << problem << '\n';
    // The stream buffers its text. Without this, the warnings could stay unseen for as long as
    // run() lasts.
    err.flush();
    if (!usable)
        return fail(error);
    if (!server.listen(error))
        return fail(error);

    // Address and port are asked from the server rather than taken from the options, because with
    // --port 0 the real port is known only after listen() has succeeded.
    std::printf("listening on %s:%u\n", qPrintable(server.listeningAddress()), static_cast<unsigned>(server.port()));
    // Standard output is buffered in full when it goes to a pipe, so a script waiting for this
    // line would not get it while the server runs.
    std::fflush(stdout);
    // Holds main until the server stops; the exit code is then 0.
    server.run();
    return 0;
}
