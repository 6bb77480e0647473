/*
 * Supplies the rows of a data-driven test and builds the release folder that each row describes.
 * The base files are written first, then a file outside the release, and the link last, as it may
 * point to either or lie in a folder they create.
 */
#include "support/releaselinks.h"

#include "support/testappfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

void addReleaseLinkRows()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QStringList>("extra");
    QTest::newRow("folder link loop") << QStringLiteral("loop") << QStringLiteral(".") << false << QStringList();
    // A relative target counts from the folder that holds the link: ".." in plugins/up is the
    // release folder itself.
    QTest::newRow("folder link to its parent")
        << QStringLiteral("plugins/up") << QStringLiteral("..") << false << QStringList();
    QTest::newRow("folder link out of the release")
        << QStringLiteral("out") << QStringLiteral("../..") << false << QStringList();
    QTest::newRow("file link inside") << QStringLiteral("alias.dll") << QStringLiteral("plugins/b.dll") << false
                                      << QStringList{QStringLiteral("alias.dll")};
    QTest::newRow("file link out of the release")
        << QStringLiteral("leak.txt") << QStringLiteral("../secret.txt") << true << QStringList();
    QTest::newRow("absolute file link") << QStringLiteral("plugins/host") << QStringLiteral("/etc/hostname") << true
                                        << QStringList();
    QTest::newRow("dangling link") << QStringLiteral("gone.txt") << QStringLiteral("missing.txt") << true
                                   << QStringList();
    QTest::newRow("file link loop") << QStringLiteral("self") << QStringLiteral("self") << true << QStringList();
}

QStringList releaseLinkBaseFiles()
{
    return {QStringLiteral("a.txt"), QStringLiteral("plugins/b.dll")};
}

QByteArray releaseLinkContent(const QString &relative)
{
    // The alias has the content of the file it points to, so it yields "content of plugins/b.dll"
    // and not its own name.
    if (relative == QLatin1String("alias.dll"))
        return releaseLinkContent(QStringLiteral("plugins/b.dll"));
    return "content of " + relative.toUtf8();
}

bool writeReleaseWithLink(const QString &releaseFolder, const QString &link, const QString &target)
{
    for (const QString &relative : releaseLinkBaseFiles()) {
        if (!writeFile(releaseFolder + QLatin1Char('/') + relative, releaseLinkContent(relative)))
            return false;
    }
    // This file has to exist, so that the link to it is refused for leading out of the release and
    // not for dangling.
    if (!writeFile(QFileInfo(releaseFolder).absolutePath() + QStringLiteral("/secret.txt"), "outside the release"))
        return false;
    const QString path = releaseFolder + QLatin1Char('/') + link;
    // The target is stored as given, not resolved, and need not exist, which the dangling and
    // self-referring rows rely on.
    return QFile::link(target, path);
}
