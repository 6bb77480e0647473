// Updates by binary patches over both channels, with the real update-publish, nginx, update-server and
// update.exe: the patched file arrives byte for byte; every fault of a patch falls back to the whole file; a
// client that does not use patches and a server that has none still update.
#include "release/patchcodec.h"
#include "release/patchlist.h"
#include "release/signing.h"
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/toolrun.h"
#include "support/updateserverprocess.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QString Big = QStringLiteral("bin/big.dll");
const QByteArray PatchedLine = QStringLiteral("已由补丁生成文件: bin/big.dll").toUtf8();
const QByteArray FallbackLine = QStringLiteral("补丁失败，改为下载整个文件: bin/big.dll").toUtf8();

QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// The installed big file, and the next release's: a few scattered changes, and shorter, so that a patch that
// yields more stays within the window the decoder allows and only the listed size stops it.
QByteArray baseBytes()
{
    return noise(256 * 1024, 1);
}

QByteArray changed(QByteArray bytes, quint32 seed)
{
    for (int at = 1000; at < bytes.size(); at += 50000)
        bytes.replace(at, 64, noise(64, seed + static_cast<quint32>(at)));
    return bytes;
}

// Changed wholly from release to release: update-publish keeps no patch of it, so the patch list names Big alone.
const QString Whole = QStringLiteral("bin/whole.dll");

FileSet release1()
{
    FileSet files = installedFiles();
    files.insert(Big, baseBytes());
    files.insert(Whole, noise(64 * 1024, 11));
    return files;
}

FileSet release2()
{
    FileSet files = installedFiles();
    files.insert(Big, changed(baseBytes(), 7).left(200 * 1024));
    files.insert(Whole, noise(64 * 1024, 12));
    files.insert(QStringLiteral("readme.txt"), "readme 2.0.0");
    return files;
}

enum Fault {
    NoFault,
    WrongBase,     // the installed file is not the patch's base, though of its size
    OtherSizeBase, // the installed file is of another size than any base: no patch is fetched
    CorruptPatch,  // the patch's bytes changed on the server
    EndlessPatch,  // a sound patch whose output outgrows the listed size
    MissingPatch,  // the listed patch is not on the server
    OtherBytes,    // a signed list, a patch that yields bytes the signed manifest does not list
    WholeFileBad,  // a signed release, a corrupt patch, and a whole file that is not the listed one either
};

} // namespace

Q_DECLARE_METATYPE(Fault)

class TestPatches : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void patchUpdate_data();
    void patchUpdate();
    void clientWithoutPatches_data();
    void clientWithoutPatches();
    void serverWithoutPatches_data();
    void serverWithoutPatches();
    void oldClientsFilesUnchanged();

private:
    void channels();
    // Installs release 1 in app, publishes release 1 and then 2 (with extra arguments) on the channel; the
    // folder of version 2.0.0 on the server.
    QString publish(Installation &app, const QString &channel, const QStringList &extra = {});
    bool startServer(Installation &app, const QString &channel);
    void inflict(Fault fault, Installation &app, const QString &folder);
    // Rewrites the one entry of the patch list with a new patch, signed again when the release is signed.
    void replacePatch(const QString &folder, const QByteArray &patch);
    QString tcpRoot() const { return work->filePath(QStringLiteral("tcp")); }

    std::unique_ptr<QTemporaryDir> work;
    std::unique_ptr<NginxFixture> nginx;
    std::unique_ptr<UpdateServerProcess> server;
    QString keyFile;
    QString publicKey;
};

void TestPatches::initTestCase()
{
    work = std::make_unique<QTemporaryDir>();
    QVERIFY(work->isValid());
    QDir().mkpath(work->filePath(QStringLiteral("web")));
    nginx = std::make_unique<NginxFixture>(work->filePath(QStringLiteral("web")));
    QVERIFY2(nginx->isRunning(), qPrintable(nginx->errorText()));
    keyFile = work->filePath(QStringLiteral("release.key"));
    const ToolRun keygen = runTool(binDir() + QStringLiteral("/update-keygen"), {keyFile});
    QCOMPARE(keygen.exitCode, 0);
    publicKey = QString::fromLatin1(keygen.out.trimmed());
}

void TestPatches::cleanup()
{
    server.reset();
    for (const QString &name : {QStringLiteral("web"), QStringLiteral("tcp")}) {
        QDir(work->filePath(name)).removeRecursively();
        QDir().mkpath(work->filePath(name));
    }
}

QString TestPatches::publish(Installation &app, const QString &channel, const QStringList &extra)
{
    writeFile(app.file(Big), baseBytes());
    writeFile(app.file(Whole), release1().value(Whole));
    writeFile(app.file(QStringLiteral("md5.txt")), manifestOf(release1()));
    const QString publisher = binDir() + QStringLiteral("/update-publish");
    if (channel == QLatin1String("http")) {
        const QString web = work->filePath(QStringLiteral("web/app"));
        for (const auto &[version, files] :
             {std::pair{QStringLiteral("1.0.0"), release1()}, std::pair{QStringLiteral("2.0.0"), release2()}}) {
            QTemporaryDir folder;
            writeTree(folder.path(), files);
            const ToolRun run = runTool(publisher, QStringList{folder.path(), version, web} + extra);
            if (run.exitCode != 0) {
                qWarning() << run.err;
                return QString();
            }
        }
        app.set(QStringLiteral("Update/URL"), nginx->baseUrl() + QStringLiteral("app/"));
        app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
        return web + QStringLiteral("/2.0.0");
    }
    writeTree(tcpRoot() + QStringLiteral("/1/1.0.0"), release1());
    const QString folder = tcpRoot() + QStringLiteral("/1/2.0.0");
    writeTree(folder, release2());
    QStringList command{QStringLiteral("patches"), folder};
    if (extra.contains(QStringLiteral("--sign")))
        command =
            QStringList{QStringLiteral("sign"), folder, QStringLiteral("2.0.0"), keyFile, QStringLiteral("--type"),
                        QStringLiteral("1")};
    const ToolRun run = runTool(publisher, command + extra.mid(extra.contains(QStringLiteral("--sign")) ? 4 : 0));
    if (run.exitCode != 0) {
        qWarning() << run.err;
        return QString();
    }
    writeFile(tcpRoot() + QStringLiteral("/1/latest.txt"), "2.0.0\n");
    return folder;
}

bool TestPatches::startServer(Installation &app, const QString &channel)
{
    if (channel != QLatin1String("tcp"))
        return true;
    server = std::make_unique<UpdateServerProcess>();
    if (!server->start({tcpRoot()}))
        return false;
    app.set(QStringLiteral("Server/UpdatePort"), QString::number(server->port()));
    return true;
}

void TestPatches::replacePatch(const QString &folder, const QByteArray &patch)
{
    QVector<PatchEntry> entries;
    QString error;
    QVERIFY(patches::parseList(readFile(folder + QLatin1Char('/') + patches::ListPath), entries, error));
    PatchEntry &entry = entries.first();
    entry.patchSize = patch.size();
    QVERIFY(signing::initialise());
    entry.patchSha256 = QCryptographicHash::hash(patch, QCryptographicHash::Sha256);
    QVERIFY(writeFile(folder + QLatin1Char('/') + entry.patchPath(), patch));
    const QByteArray list = patches::writeList(entries);
    QVERIFY(writeFile(folder + QLatin1Char('/') + patches::ListPath, list));
    if (QFile::exists(folder + QLatin1Char('/') + patches::SignaturePath)) {
        signing::KeyPair keys;
        QVERIFY(signing::readSecretKeyFile(keyFile, keys, error));
        QVERIFY(writeFile(folder + QLatin1Char('/') + patches::SignaturePath,
                          signing::signatureFileText(list, keys.secretKey)));
    }
}

void TestPatches::inflict(Fault fault, Installation &app, const QString &folder)
{
    const QString patchFile = folder + QStringLiteral("/update/patches/1/bin/big.dll.zst");
    QVERIFY(QFile::exists(patchFile));
    QByteArray patch = readFile(patchFile);
    QByteArray made;
    QString error;
    switch (fault) {
    case NoFault:
        break;
    case WrongBase: {
        // Changed where the new release keeps the old bytes, so that the result is wrong too.
        QByteArray other = baseBytes();
        other.replace(20000, 64, noise(64, 99));
        writeFile(app.file(Big), other);
        break;
    }
    case OtherSizeBase:
        writeFile(app.file(Big), baseBytes().left(100000));
        break;
    case CorruptPatch:
    case WholeFileBad:
        patch.replace(patch.size() / 2, 16, QByteArray(16, '\x5a'));
        QVERIFY(writeFile(patchFile, patch));
        if (fault == WholeFileBad)
            QVERIFY(writeFile(folder + QLatin1Char('/') + Big, changed(baseBytes(), 55)));
        break;
    case EndlessPatch:
        QVERIFY(patches::makePatch(baseBytes(), release2().value(Big) + QByteArray(40 * 1024, 'x'), made, error));
        replacePatch(folder, made);
        break;
    case MissingPatch:
        QVERIFY(QFile::remove(patchFile));
        break;
    case OtherBytes:
        QVERIFY(patches::makePatch(baseBytes(), changed(baseBytes(), 8).left(200 * 1024), made, error));
        replacePatch(folder, made);
        break;
    }
}

void TestPatches::channels()
{
    QTest::addColumn<QString>("channel");
    QTest::newRow("http") << QStringLiteral("http");
    QTest::newRow("tcp") << QStringLiteral("tcp");
}

void TestPatches::patchUpdate_data()
{
    QTest::addColumn<QString>("channel");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("signedRelease");
    QTest::addColumn<QByteArray>("logLine"); // what the log must hold
    QTest::addColumn<bool>("installs");

    const QByteArray refusedBase = QStringLiteral("不使用补丁，下载整个文件: bin/big.dll").toUtf8();
    for (const QString &channel : {QStringLiteral("http"), QStringLiteral("tcp")}) {
        const auto row = [&channel](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(channel + QStringLiteral(": ") + QLatin1String(name)));
        };
        row("by patch") << channel << NoFault << false << PatchedLine << true;
        row("signed, by patch") << channel << NoFault << true << PatchedLine << true;
        // The HTTP channel's MD5 shows a wrong base in the result; over TCP the base's own digest does.
        const QString wrongBaseLine = channel == QLatin1String("http") ? QStringLiteral("文件校验失败")
                                                                       : QStringLiteral("已安装的文件不是补丁的基础");
        row("wrong base") << channel << WrongBase << false << wrongBaseLine.toUtf8() << true;
        row("base of another size") << channel << OtherSizeBase << false << refusedBase << true;
        row("corrupt patch") << channel << CorruptPatch << false << FallbackLine << true;
        row("endless patch") << channel << EndlessPatch << false << QStringLiteral("文件超出长度上限").toUtf8() << true;
        row("missing patch") << channel << MissingPatch << false << FallbackLine << true;
        row("signed, other bytes") << channel << OtherBytes << true
                                   << QStringLiteral("文件内容与发布清单不符: bin/big.dll").toUtf8() << true;
        row("whole file bad too") << channel << WholeFileBad << true << FallbackLine << false;
    }
}

void TestPatches::patchUpdate()
{
    QFETCH(QString, channel);
    QFETCH(Fault, fault);
    QFETCH(bool, signedRelease);
    QFETCH(QByteArray, logLine);
    QFETCH(bool, installs);

    Installation app;
    const QStringList signing =
        signedRelease ? QStringList{QStringLiteral("--sign"), keyFile, QStringLiteral("--type"), QStringLiteral("1")}
                      : QStringList();
    if (signedRelease)
        app.set(QStringLiteral("Update/PublicKey"), publicKey);
    const QString folder = publish(app, channel, signing);
    QVERIFY(!folder.isEmpty());
    QVector<PatchEntry> listed;
    QString error;
    QVERIFY(patches::parseList(readFile(folder + QLatin1Char('/') + patches::ListPath), listed, error));
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.first().path, Big);
    inflict(fault, app, folder);
    if (QTest::currentTestFailed())
        return;
    const FileSet before = app.snapshot();
    QVERIFY(startServer(app, channel));

    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QVERIFY2(app.log().contains(logLine), app.log().constData());
    if (!installs) {
        QVERIFY(run.exitCode != 0);
        QCOMPARE(differencesOutsideWork(app, before), QStringList());
        return;
    }
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(differencesBetween(app.programFiles(), release2()), QStringList());
    // A patch that failed costs one line and one more fetch; a sound patch or an unusable base none.
    QCOMPARE(app.log().count(FallbackLine), fault == NoFault || fault == OtherSizeBase ? 0 : 1);
}

void TestPatches::clientWithoutPatches_data()
{
    channels();
}

void TestPatches::clientWithoutPatches()
{
    // A client that does not know patches: it never asks for the list, and the server lists no patch for it.
    QFETCH(QString, channel);
    Installation app;
    app.set(QStringLiteral("Update/Patches"), QStringLiteral("false"));
    QVERIFY(!publish(app, channel).isEmpty());
    QVERIFY(startServer(app, channel));
    const int servedBefore = nginx->requestLines().size();

    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(differencesBetween(app.programFiles(), release2()), QStringList());
    QVERIFY(!app.log().contains("patches"));
    const QStringList requests = nginx->requestLines().mid(servedBefore);
    QVERIFY2(!requests.join(QLatin1Char('\n')).contains(QLatin1String("patches")), qPrintable(requests.join('\n')));
    if (server)
        QVERIFY(!server->errorOutput().contains(QLatin1String("patches")));
}

void TestPatches::serverWithoutPatches_data()
{
    channels();
}

void TestPatches::serverWithoutPatches()
{
    // A server that has no patch list (published before patches, or served by an older update-server, which
    // answers a request for an unlisted file with the same error) updates as before.
    QFETCH(QString, channel);
    Installation app;
    QVERIFY(!publish(app, channel, {QStringLiteral("--patches"), QStringLiteral("0")}).isEmpty());
    QVERIFY(startServer(app, channel));

    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(differencesBetween(app.programFiles(), release2()), QStringList());
    QVERIFY(!app.log().contains(PatchedLine));
    // No patch list is nothing to report.
    QVERIFY2(!app.log().contains("] [error] "), app.log().constData());
    QVERIFY(!app.log().contains(QStringLiteral("补丁清单").toUtf8()));
}

void TestPatches::oldClientsFilesUnchanged()
{
    // What a client that does not know patches reads of a web folder (update.ini, md5.txt, the signed manifest's
    // file lines, the files) is the same with patches as without.
    const QStringList signing{QStringLiteral("--sign"), keyFile, QStringLiteral("--type"), QStringLiteral("1")};
    Installation app;
    const QString withPatches = publish(app, QStringLiteral("http"), signing);
    QVERIFY(!withPatches.isEmpty());
    QVERIFY(QFile::exists(withPatches + QLatin1Char('/') + patches::ListPath));
    const FileTree patched = readTree(work->filePath(QStringLiteral("web/app")));
    cleanup();
    QVERIFY(
        !publish(app, QStringLiteral("http"), signing + QStringList{QStringLiteral("--patches"), QStringLiteral("0")})
             .isEmpty());
    const FileTree plain = readTree(work->filePath(QStringLiteral("web/app")));
    const auto fileLines = [](const QByteArray &manifest) {
        QList<QByteArray> lines = manifest.split('\n');
        lines.erase(
            std::remove_if(lines.begin(), lines.end(), [](const QByteArray &l) { return !l.startsWith("file "); }),
            lines.end());
        return lines;
    };
    QStringList oldClientsFiles;
    for (auto it = patched.constBegin(); it != patched.constEnd(); ++it) {
        if (!it.key().contains(QLatin1String("/update/")))
            oldClientsFiles.append(it.key());
        else if (it.key().endsWith(QLatin1String("/update/release.txt")))
            QCOMPARE(fileLines(it.value()), fileLines(plain.value(it.key())));
    }
    for (const QString &path : qAsConst(oldClientsFiles))
        QVERIFY2(plain.value(path) == patched.value(path), qPrintable(path));
    QCOMPARE(oldClientsFiles.size(), [&plain] {
        int count = 0;
        for (auto it = plain.constBegin(); it != plain.constEnd(); ++it)
            count += it.key().contains(QLatin1String("/update/")) ? 0 : 1;
        return count;
    }());
}

QTEST_GUILESS_MAIN(TestPatches)
#include "tst_patches.moc"
