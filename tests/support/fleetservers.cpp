/*
 * Keeps the releases of two channels in one temporary folder and has the real command-line tools
 * write to them. Files go below www/app for HTTP and below tcp/1 for TCP, and folderOf maps the
 * channel to one of them. Tests publish first and call pointAt or runs afterwards, since the TCP
 * server is started on the folder as it then stands. A failed tool or server start leaves its
 * error output in error.
 */
#include "support/fleetservers.h"

#include "release/installationidentity.h"
#include "release/rollout.h"
#include "support/testappfolder.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTest>

namespace {

QString publishProgram()
{
    return binDir() + QStringLiteral("/update-publish");
}

} // namespace

FleetServers::FleetServers()
{
    QDir().mkpath(folderOf(QStringLiteral("tcp")));
    QDir().mkpath(work.filePath(QStringLiteral("www")));
    nginx = std::make_unique<NginxFixture>(work.filePath(QStringLiteral("www")));
}

FleetServers::~FleetServers() = default;

bool FleetServers::isReady() const
{
    return work.isValid() && nginx->isRunning();
}

QString FleetServers::folderOf(const QString &channel) const
{
    // Any channel name other than "http" is taken as TCP, a misspelt one too.
    return channel == QLatin1String("http") ? work.filePath(QStringLiteral("www/app"))
                                            : work.filePath(QStringLiteral("tcp/1"));
}

QString FleetServers::makeKey(QString &publicKey)
{
    const QString file = work.filePath(QStringLiteral("release.key"));
    const ToolRun run = runTool(binDir() + QStringLiteral("/update-keygen"), {file});
    publicKey = QString::fromLatin1(run.out.trimmed());
    // An empty result means failure; publicKey has been overwritten by then, so check the result
    // before using it.
    return run.exitCode == 0 ? file : QString();
}

bool FleetServers::publish(const QString &channel, const QString &version, const FileSet &files, const QString &keyFile,
                           int share)
{
    QStringList signing;
    if (!keyFile.isEmpty())
        signing = QStringList{QStringLiteral("--sign"), keyFile, QStringLiteral("--type"), QStringLiteral("1")};
    const QStringList shared =
        share < 100 ? QStringList{QStringLiteral("--share"), QString::number(share)} : QStringList();
    if (channel == QLatin1String("http")) {
        // Just a staging place: update-publish writes its result to the channel's folder, and this
        // folder is deleted on return.
        QTemporaryDir release;
        writeTree(release.path(), files);
        const ToolRun run =
            runTool(publishProgram(), QStringList{release.path(), version, folderOf(channel)} + signing + shared);
        error = QString::fromUtf8(run.err);
        return run.finished && run.exitCode == 0;
    }
    // TCP: the files beside the older versions, signed, then named by latest.txt, or staged.
    const QString folder = folderOf(channel) + QLatin1Char('/') + version;
    writeTree(folder, files);
    if (!keyFile.isEmpty()) {
        const ToolRun run =
            runTool(publishProgram(), QStringList{QStringLiteral("sign"), folder, version} + signing.mid(1));
        error = QString::fromUtf8(run.err);
        if (!run.finished || run.exitCode != 0)
            return false;
    }
    // With version 2.0.0 and share 25 this runs "rollout <folder> 2.0.0 --share 25" and leaves
    // latest.txt to that command. Otherwise latest.txt is written last, so the version is not
    // named before its files and signature are in place.
    if (share < 100)
        return command(QStringLiteral("rollout"), channel, QStringList{version} + shared);
    return writeFile(folderOf(channel) + QStringLiteral("/latest.txt"), version.toUtf8() + '\n');
}

bool FleetServers::command(const QString &command, const QString &channel, const QStringList &arguments)
{
    const ToolRun run = runTool(publishProgram(), QStringList{command, folderOf(channel)} + arguments);
    error = QString::fromUtf8(run.err);
    return run.finished && run.exitCode == 0;
}

bool FleetServers::pointAt(Installation &app, const QString &channel)
{
    if (channel == QLatin1String("http")) {
        app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + QStringLiteral("app/"));
        app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
        return true;
    }
    // update-server reads the release folder as it starts: whatever was done to it is seen.
    server = std::make_unique<UpdateServerProcess>();
    // Gets the parent folder, not folderOf: the "1" below it is the project type.
    if (!server->start({work.filePath(QStringLiteral("tcp"))})) {
        error = server->errorOutput();
        return false;
    }
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(server->port()));
    return true;
}

bool FleetServers::runs(Installation &app, const QString &channel, const QByteArray &line, ToolRun &run)
{
    if (!pointAt(app, channel))
        return false;
    // Counted before the run, so starts from earlier runs are not mistaken for this one.
    const int starts = app.hostStarts();
    run = app.run({"console"});
    // The host start is awaited just when an update is expected, for up to ten seconds. If it does
    // not come, the result is false although run is filled in, and error says nothing about it.
    if (line == UpdateLine && !QTest::qWaitFor([&] { return app.hostStarts() > starts; }, 10000))
        return false;
    return run.finished && lastJsonLine(run.out) == line;
}

bool giveIdentity(const Installation &app, const QString &version, int share, bool inside)
{
    // Fixed seeds give the same candidates in each test run. Candidates are drawn until one falls
    // on the wanted side of the share, so the caller must ask for a side that is not empty, or the
    // loop does not end.
    QRandomGenerator generator(inside ? 11 : 12);
    for (;;) {
        quint32 words[4];
        generator.fillRange(words);
        // The four words supply 16 bytes, so IdentitySize must not exceed that.
        const QByteArray identity(reinterpret_cast<const char *>(words), rollout::IdentitySize);
        if (rollout::isInShare(identity, version, share) == inside)
            return writeFile(app.file(rollout::IdentityFile), identity.toHex() + '\n');
    }
}
