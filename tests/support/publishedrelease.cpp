#include "support/publishedrelease.h"

#include "support/toolrun.h"

#include <QDebug>
#include <QDir>

PublishedRelease::PublishedRelease()
{
    QDir().mkpath(webFolder());
    nginx = std::make_unique<NginxFixture>(webFolder());
}

PublishedRelease::~PublishedRelease() = default;

bool PublishedRelease::isReady() const
{
    return work.isValid() && nginx->isRunning();
}

QString PublishedRelease::errorText() const
{
    return nginx->errorText();
}

QString PublishedRelease::webFolder() const
{
    return work.filePath(QStringLiteral("web"));
}

QString PublishedRelease::makeKey(const QString &name, QString &publicKey) const
{
    const QString file = work.filePath(name);
    const ToolRun run = runTool(binDir() + QStringLiteral("/update-keygen"), {file});
    if (run.exitCode != 0)
        return QString();
    publicKey = QString::fromLatin1(run.out.trimmed());
    return file;
}

QString PublishedRelease::serve(Installation &app, const QString &channel, const FileSet &files, const QString &version,
                                const QString &key, int projectType)
{
    const QString publish = binDir() + QStringLiteral("/update-publish");
    QStringList signing;
    if (!key.isEmpty())
        signing = QStringList{QStringLiteral("--sign"), key, QStringLiteral("--type"), QString::number(projectType)};
    if (channel == QLatin1String("http")) {
        const QString output = webFolder() + QStringLiteral("/app");
        QTemporaryDir release;
        writeTree(release.path(), files);
        const ToolRun run = runTool(publish, QStringList{release.path(), version, output} + signing);
        if (run.exitCode != 0) {
            qWarning() << run.err;
            return QString();
        }
        app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + QStringLiteral("app/"));
        app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
        return output + QLatin1Char('/') + version;
    }
    tcp = std::make_unique<TcpReleases>(version, files);
    const QString folder = tcp->path() + QStringLiteral("/1/") + version;
    if (!key.isEmpty()) {
        const ToolRun run = runTool(publish, QStringList{QStringLiteral("sign"), folder, version} + signing.mid(1));
        if (run.exitCode != 0) {
            qWarning() << run.err;
            return QString();
        }
    }
    return folder;
}

bool PublishedRelease::startServer(Installation &app, const QString &channel)
{
    if (channel != QLatin1String("tcp"))
        return true;
    // update-server reads the release folder as it starts: whatever is done to it comes first.
    server = std::make_unique<UpdateServerProcess>();
    if (!server->start({tcp->path()}))
        return false;
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(server->port()));
    return true;
}

void PublishedRelease::reset()
{
    server.reset();
    tcp.reset();
    QDir(webFolder()).removeRecursively();
    QDir().mkpath(webFolder());
}
