// The check of one run against a signed release manifest: which manifests it takes, how it follows each
// file as it arrives, and what it demands of the download and the installation at the end.
#include "release/releasecheck.h"

#include "support/filetree.h"
#include "support/testappfolder.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The trailing Z makes the result a UTC time, so no test depends on the machine's time zone.
QDateTime utc(const char *text)
{
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
}

// Size and digest both come from the content, so they agree: "core 2.0.0" gives 10 bytes and
// "readme 1.0.0" gives 12, the numbers the rows below count on. The digest is the raw 32 bytes,
// not hex.
ReleaseFile entry(const QString &path, const QByteArray &content)
{
    return {path, content.size(), QCryptographicHash::hash(content, QCryptographicHash::Sha256)};
}

// An application folder with a download folder, and a key that signs manifests into the download.
struct Fixture
{
    QTemporaryDir dir;
    WorkFolders folders;
    signing::KeyPair keys = signing::generateKeyPair();

    Fixture()
    {
        folders.application = dir.path() + QStringLiteral("/");
        folders.temporary = folders.application + QStringLiteral("UpdateTmp/");
        folders.backup = folders.application + QStringLiteral("Backup/");
        folders.temporaryValue = QStringLiteral("UpdateTmp/");
        folders.backupValue = QStringLiteral("Backup/");
    }

    // The release that expectation() accepts: project type 1, version 2.0.0 above the installed
    // 1.0.0 and equal to the announced one, no expiry. A test that changes one thing in it gets a
    // refusal with a single cause.
    static ReleaseManifest release2()
    {
        ReleaseManifest manifest;
        manifest.version = QStringLiteral("2.0.0");
        manifest.projectType = 1;
        manifest.signedAt = utc("2026-12-01T00:00:00Z");
        manifest.files = {entry(QStringLiteral("bin/core.dll"), "core 2.0.0"),
                          entry(QStringLiteral("readme.txt"), "readme 1.0.0")};
        return manifest;
    }

    // The signature covers exactly the bytes written to the file. An empty secretKey stands for
    // the fixture's own key; another key gives a well-formed signature that the configured public
    // key does not match.
    void publish(const ReleaseManifest &manifest, const QByteArray &secretKey = QByteArray())
    {
        const QByteArray text = release::writeManifest(manifest);
        writeFile(manifestFile(), text);
        writeFile(signatureFile(), signing::signatureFileText(text, secretKey.isEmpty() ? keys.secretKey : secretKey));
    }
    QString manifestFile() const { return folders.temporary + release::ManifestPath; }
    QString signatureFile() const { return folders.temporary + release::SignaturePath; }
    void configure(ReleaseCheck &check, const QString &setting) const { check.configure(setting, folders); }
    QString keySetting() const { return signing::publicKeyText(keys.publicKey); }

    // The fixed instant is what an expiry is judged against, so the results do not change with the
    // calendar.
    static ReleaseCheck::Expectation expectation()
    {
        return {1, QStringLiteral("1.0.0"), QStringLiteral("2.0.0"), utc("2026-12-18T00:00:00Z"), std::nullopt};
    }

    // publish() has to run first, since the manifest and its signature are read from the download
    // folder. On false, check.failure() holds the reason.
    bool accept(ReleaseCheck &check) const
    {
        configure(check, keySetting());
        return check.acceptManifest(expectation());
    }

    // Sends one file through the check in blocks of the given size and writes it into the download.
    bool arrive(ReleaseCheck &check, const QString &path, const QByteArray &content, qint64 announced, int block = 3)
    {
        // announced is the size the server declares, or -1 if it declares none.
        if (!check.beginFile(path, announced))
            return false;
        // With blocks of 3, the 10 bytes of "core 2.0.0" go in as 3, 3, 3 and 1, so size and
        // digest have to be carried from block to block. Empty content sends no block.
        for (int at = 0; at < content.size(); at += block) {
            if (!check.addData(path, content.mid(at, block)))
                return false;
        }
        // Reached only once every block has been taken, so a file refused before its end is not
        // written to the download folder.
        writeFile(folders.temporary + path, content);
        return check.finishFile(path);
    }
};

} // namespace

// Qt Test runs a test once per row of the _data slot with its name. State lives in the local
// Fixture and ReleaseCheck, so no row sees what another left behind.
class TestReleaseCheck : public QObject
{
    Q_OBJECT

private slots:
    void notActiveWithoutKey();
    void acceptsSignedManifest();
    void refusedManifests_data();
    void refusedManifests();
    void filesAsTheyArrive_data();
    void filesAsTheyArrive();
    void firstFailureSticks();
    void restOfRelease_data();
    void restOfRelease();
    void installedVersionIsTheHighestRecord();
    void publicationOrder_data();
    void publicationOrder();
};

// A setting of spaces leaves the check off. The text "x" still turns it on, so a mistyped setting
// does not quietly switch the check off; refusedManifests() shows how an unreadable key ends.
void TestReleaseCheck::notActiveWithoutKey()
{
    ReleaseCheck check;
    check.configure(QStringLiteral("  "));
    QVERIFY(!check.isActive());
    check.configure(QStringLiteral("x"));
    QVERIFY(check.isActive());
}

void TestReleaseCheck::acceptsSignedManifest()
{
    Fixture fixture;
    fixture.publish(Fixture::release2());
    ReleaseCheck check;
    QVERIFY2(fixture.accept(check), qPrintable(check.failure()));
    QVERIFY(check.hasManifest());
    QCOMPARE(check.manifest().files.size(), 2);
    // Asked before the next step, because the refused beginFile() below sets the failure.
    QVERIFY(!check.hasFailed());
    // Once taken, the manifest and its signature do not arrive a second time.
    QVERIFY(!check.beginFile(release::ManifestPath, 10));
    QCOMPARE(check.failure(), QStringLiteral("发布签名验证失败: 文件未列在发布清单中: update/release.txt"));
}

// change names the branch of refusedManifests() that spoils the run; reason is the start of the
// expected message without its common prefix. A change that no branch knows would leave a good
// manifest, and the test would fail.
void TestReleaseCheck::refusedManifests_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("reason");

    QTest::newRow("changed manifest") << "edit"
                                      << "update/release.txt 的签名与已配置的公钥都不符";
    QTest::newRow("other key") << "other key"
                               << "update/release.txt 的签名与已配置的公钥都不符";
    QTest::newRow("no signature") << "no signature"
                                  << "缺少签名文件 update/release.txt.sig";
    QTest::newRow("no manifest") << "no manifest"
                                 << "缺少发布清单 update/release.txt";
    QTest::newRow("signature garbled") << "garble"
                                       << "签名文件 update/release.txt.sig 格式错误";
    QTest::newRow("key setting garbled") << "bad setting"
                                         << "[Update] PublicKey 无法解析";
    QTest::newRow("other project type") << "type"
                                        << "发布清单的项目类型 2 与本安装的项目类型 1 不符";
    // Versions compare number by number: 5 is below 10, although "1.5.0" sorts after "1.10.0" as
    // text.
    QTest::newRow("older release") << "older"
                                   << "发布清单的版本 1.5.0 不比已安装的版本 1.10.0 新";
    QTest::newRow("same release") << "same"
                                  << "发布清单的版本 2.0.0 不比已安装的版本 2.0.0 新";
    QTest::newRow("other than announced") << "announced"
                                          << "发布清单的版本 2.0.0 与服务器提供的版本 2.1.0 不符";
    QTest::newRow("expired") << "expired"
                             << "发布清单已于 2026-12-17T00:00:00Z 过期";
    QTest::newRow("signed but malformed") << "malformed"
                                          << "update/release.txt 格式错误: line 3";
}

// Changes made before publish() are signed with the manifest, so they test the rules on its
// content. Changes made after it damage or remove what was published. A step moved across that
// call would test something else.
void TestReleaseCheck::refusedManifests()
{
    QFETCH(QString, change);
    QFETCH(QString, reason);

    Fixture fixture;
    ReleaseManifest manifest = Fixture::release2();
    ReleaseCheck::Expectation expectation = Fixture::expectation();
    QString setting = fixture.keySetting();
    if (change == QLatin1String("type"))
        manifest.projectType = 2;
    // The server version is cleared because 1.5.0 would also differ from the announced 2.0.0; now
    // only the comparison with the installed version is left.
    if (change == QLatin1String("older")) {
        manifest.version = QStringLiteral("1.5.0");
        expectation.installedVersion = QStringLiteral("1.10.0");
        expectation.serverVersion.clear();
    }
    if (change == QLatin1String("same"))
        expectation.installedVersion = QStringLiteral("2.0.0");
    if (change == QLatin1String("announced"))
        expectation.serverVersion = QStringLiteral("2.1.0");
    if (change == QLatin1String("expired"))
        manifest.expiresAt = utc("2026-12-17T00:00:00Z");
    fixture.publish(manifest,
                    change == QLatin1String("other key") ? signing::generateKeyPair().secretKey : QByteArray());
    // Turns bin/core.dll into bin/evil.dll. The text stays a well-formed manifest, so only the
    // signature gives the change away.
    if (change == QLatin1String("edit"))
        writeFile(fixture.manifestFile(), readFile(fixture.manifestFile()).replace("core", "evil"));
    if (change == QLatin1String("no signature"))
        QFile::remove(fixture.signatureFile());
    if (change == QLatin1String("no manifest"))
        QFile::remove(fixture.manifestFile());
    if (change == QLatin1String("garble"))
        writeFile(fixture.signatureFile(), "not base64\n");
    // The right key still stands first, but an entry that cannot be read spoils the whole setting
    // rather than being passed over.
    if (change == QLatin1String("bad setting"))
        setting += QStringLiteral(",AAAA");
    // publish() has signed the good text, so the damaged one needs its own signature; otherwise
    // the case would end at the signature, like "edit".
    if (change == QLatin1String("malformed")) {
        const QByteArray text = release::writeManifest(manifest).replace("type 1", "type one");
        writeFile(fixture.manifestFile(), text);
        writeFile(fixture.signatureFile(), signing::signatureFileText(text, fixture.keys.secretKey));
    }

    ReleaseCheck check;
    fixture.configure(check, setting);
    QVERIFY(!check.acceptManifest(expectation));
    QVERIFY(check.hasFailed());
    QVERIFY(!check.hasManifest());
    QVERIFY2(check.failure().startsWith(QStringLiteral("发布签名验证失败: ") + reason), qPrintable(check.failure()));
}

void TestReleaseCheck::filesAsTheyArrive_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("announced");
    QTest::addColumn<QString>("reason");

    QTest::newRow("listed, size announced") << "bin/core.dll" << QByteArray("core 2.0.0") << qint64(10) << QString();
    QTest::newRow("listed, size unknown") << "bin/core.dll" << QByteArray("core 2.0.0") << qint64(-1) << QString();
    QTest::newRow("unlisted") << "bin/evil.dll" << QByteArray("x") << qint64(1) << "文件未列在发布清单中: bin/evil.dll";
    QTest::newRow("work file") << "md5.txt" << QByteArray("x") << qint64(1) << "文件未列在发布清单中: md5.txt";
    QTest::newRow("announced longer") << "bin/core.dll" << QByteArray("core 2.0.0") << qint64(11)
                                      << "文件大小与发布清单不符: bin/core.dll (清单 10 字节, 服务器声明 11 字节)";
    // The 11 bytes go in as 3, 3, 3 and 2. The last block takes the count from 9 past the listed
    // 10, which is noticed without a size from the server.
    QTest::newRow("longer stream, size unknown") << "bin/core.dll" << QByteArray("core 2.0.0!") << qint64(-1)
                                                 << "文件超出发布清单中的大小: bin/core.dll (清单 10 字节)";
    QTest::newRow("shorter stream") << "bin/core.dll" << QByteArray("core 2.0.") << qint64(-1)
                                    << "文件大小与发布清单不符: bin/core.dll (清单 10 字节, 收到 9 字节)";
    // The length is right at 10 bytes, so the digest alone tells the difference.
    QTest::newRow("changed content") << "bin/core.dll" << QByteArray("core 6.6.6") << qint64(10)
                                     << "文件内容与发布清单不符: bin/core.dll";
}

void TestReleaseCheck::filesAsTheyArrive()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(qint64, announced);
    QFETCH(QString, reason);

    Fixture fixture;
    fixture.publish(Fixture::release2());
    ReleaseCheck check;
    QVERIFY(fixture.accept(check));
    QCOMPARE(fixture.arrive(check, path, content, announced), reason.isEmpty());
    if (!reason.isEmpty())
        QCOMPARE(check.failure(), QStringLiteral("发布签名验证失败: ") + reason);
}

// The second file is right in name, size and content and would pass a fresh check; it is refused
// only because the first one failed.
void TestReleaseCheck::firstFailureSticks()
{
    Fixture fixture;
    fixture.publish(Fixture::release2());
    ReleaseCheck check;
    QVERIFY(fixture.accept(check));
    QVERIFY(!fixture.arrive(check, QStringLiteral("bin/core.dll"), "core 6.6.6", 10));
    const QString first = check.failure();
    // Nothing passes afterwards, and the reason stays the first one.
    QVERIFY(!fixture.arrive(check, QStringLiteral("readme.txt"), "readme 1.0.0", 12));
    QVERIFY(!check.checkRest());
    QCOMPARE(check.failure(), first);
}

// installedReadme is null where no file is installed; extra is a file put into the download
// without passing through the check. readme.txt is listed but not sent, so the installed copy has
// to match the manifest.
void TestReleaseCheck::restOfRelease_data()
{
    QTest::addColumn<QString>("installedReadme");
    QTest::addColumn<QString>("extra");
    QTest::addColumn<QString>("reason");

    QTest::newRow("unchanged file installed as listed") << "readme 1.0.0" << QString() << QString();
    QTest::newRow("installed file differs")
        << "readme 0.9.0" << QString() << "已安装的文件与发布清单不符，且未随更新下载: readme.txt";
    QTest::newRow("installed file missing")
        << QString() << QString() << "已安装的文件与发布清单不符，且未随更新下载: readme.txt";
    QTest::newRow("unverified file in the download") << "readme 1.0.0"
                                                     << "bin/sneaked.dll"
                                                     << "文件未列在发布清单中: bin/sneaked.dll";
}

void TestReleaseCheck::restOfRelease()
{
    QFETCH(QString, installedReadme);
    QFETCH(QString, extra);
    QFETCH(QString, reason);

    Fixture fixture;
    fixture.publish(Fixture::release2());
    // isNull() and not isEmpty(): a null string means "not installed", while an empty one would
    // install an empty file.
    if (!installedReadme.isNull())
        writeFile(fixture.folders.application + QStringLiteral("readme.txt"), installedReadme.toUtf8());
    // This installed copy differs from the listed one but does not count against the release,
    // because the new one arrives with the download.
    writeFile(fixture.folders.application + QStringLiteral("bin/core.dll"), "core 1.0.0");
    ReleaseCheck check;
    QVERIFY(fixture.accept(check));
    QVERIFY(fixture.arrive(check, QStringLiteral("bin/core.dll"), "core 2.0.0", 10));
    if (!extra.isEmpty())
        writeFile(fixture.folders.temporary + extra, "x");
    QCOMPARE(check.checkRest(), reason.isEmpty());
    if (!reason.isEmpty())
        QCOMPARE(check.failure(), QStringLiteral("发布签名验证失败: ") + reason);
}

// Each step adds a higher record to the same installation, so the result climbs: the given 1.0.0,
// then 1.2.0 from update.ini, then 1.10.0 from the installed manifest. In another order a lower
// record would change nothing.
void TestReleaseCheck::installedVersionIsTheHighestRecord()
{
    Fixture fixture;
    const WorkFolders &folders = fixture.folders;
    QCOMPARE(ReleaseCheck::installedVersion(folders, QStringLiteral("1.0.0")), QStringLiteral("1.0.0"));
    writeFile(folders.application + QStringLiteral("update/update.ini"), "[Version]\nVersion=1.2.0\n");
    QCOMPARE(ReleaseCheck::installedVersion(folders, QStringLiteral("1.0.0")), QStringLiteral("1.2.0"));
    ReleaseManifest installed = Fixture::release2();
    installed.version = QStringLiteral("1.10.0");
    writeFile(folders.application + release::ManifestPath, release::writeManifest(installed));
    QCOMPARE(ReleaseCheck::installedVersion(folders, QStringLiteral("1.0.0")), QStringLiteral("1.10.0"));
    // The given version wins when it is the highest, and comes back as written: "3", not "3.0.0".
    QCOMPARE(ReleaseCheck::installedVersion(folders, QStringLiteral("3")), QStringLiteral("3"));
}

// The slots are found through the class declaration, so the functions defined below this line run
// too. The .moc include is needed because the Q_OBJECT class stands in a .cpp file.
QTEST_GUILESS_MAIN(TestReleaseCheck)
#include "tst_releasecheck.moc"

// With an installed manifest the signed time orders publications, whatever the versions say; without one, the
// version must be newer. The installed manifest is read from the installation as a run reads it.
void TestReleaseCheck::publicationOrder_data()
{
    QTest::addColumn<QString>("installedVersion");
    QTest::addColumn<QString>("installedSigned"); // empty: no installed manifest
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("signedAt");
    QTest::addColumn<QString>("reason"); // empty: accepted

    QTest::newRow("next release") << "1.2"
                                  << "2026-12-01T00:00:00Z"
                                  << "1.3"
                                  << "2026-12-02T00:00:00Z" << QString();
    QTest::newRow("recall: older version signed later") << "1.2"
                                                        << "2026-12-01T00:00:00Z"
                                                        << "1.1"
                                                        << "2026-12-01T00:00:01Z" << QString();
    QTest::newRow("replayed older manifest")
        << "1.2"
        << "2026-12-01T00:00:00Z"
        << "1.1"
        << "2026-11-01T00:00:00Z"
        << "发布清单 (版本 1.1, 签名于 2026-11-01T00:00:00Z) 不比已安装的发布清单 (版本 1.2, 签名于 "
           "2026-12-01T00:00:00Z) 新";
    QTest::newRow("replayed newer version signed before the recall")
        << "1.1"
        << "2026-12-05T00:00:00Z"
        << "1.2"
        << "2026-12-01T00:00:00Z"
        << "发布清单 (版本 1.2, 签名于 2026-12-01T00:00:00Z) 不比已安装的发布清单 (版本 1.1, 签名于 "
           "2026-12-05T00:00:00Z) 新";
    // An equal time is not later, so the same manifest is not taken twice.
    QTest::newRow("the installed manifest again")
        << "1.2"
        << "2026-12-01T00:00:00Z"
        << "1.2"
        << "2026-12-01T00:00:00Z"
        << "发布清单 (版本 1.2, 签名于 2026-12-01T00:00:00Z) 不比已安装的发布清单 (版本 1.2, 签名于 "
           "2026-12-01T00:00:00Z) 新";
    // With no installed manifest there is no time to compare with, so the early signing date plays
    // no part.
    QTest::newRow("no installed manifest: newer version") << "1.2" << QString() << "1.3"
                                                          << "2026-11-01T00:00:00Z" << QString();
    QTest::newRow("no installed manifest: older version") << "1.2" << QString() << "1.1"
                                                          << "2026-12-09T00:00:00Z"
                                                          << "发布清单的版本 1.1 不比已安装的版本 1.2 新";
}

// acceptDownloadedManifest() is given just the announced version and takes the rest from
// configure() and the installation, where the other tests hand over an Expectation.
void TestReleaseCheck::publicationOrder()
{
    QFETCH(QString, installedVersion);
    QFETCH(QString, installedSigned);
    QFETCH(QString, version);
    QFETCH(QString, signedAt);
    QFETCH(QString, reason);

    Fixture fixture;
    if (!installedSigned.isEmpty()) {
        ReleaseManifest installed = Fixture::release2();
        installed.version = installedVersion;
        installed.signedAt = utc(installedSigned.toLatin1().constData());
        // Checked, because a manifest that failed to be written would silently turn the row into
        // one without an installed manifest.
        QVERIFY(writeFile(fixture.folders.application + release::ManifestPath, release::writeManifest(installed)));
    }
    ReleaseManifest offered = Fixture::release2();
    offered.version = version;
    offered.signedAt = utc(signedAt.toLatin1().constData());
    fixture.publish(offered);

    ReleaseCheck check;
    check.configure(fixture.keySetting(), fixture.folders, 1, installedVersion);
    const bool accepted = check.acceptDownloadedManifest(version);
    QCOMPARE(accepted, reason.isEmpty());
    if (!accepted)
        QCOMPARE(check.failure(), QStringLiteral("发布签名验证失败: ") + reason);
}
