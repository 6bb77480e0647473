// update.exe over the HTTP channel against nginx over TLS, with certificates from a CA the test makes: an update
// with [Update] CaFile, each certificate failure and a wrong pin refused with its cause and nothing installed,
// the pins that let it through, and TLS settings that cannot be used refused before anything is checked.
#include "support/clientprograms.h"
#include "support/installation.h"
#include "support/nginxfixture.h"
#include "support/testcertificates.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

#include <memory>

namespace {

// Compared byte for byte with the last JSON line on standard output, so key order and spacing
// count as much as the values.
const QByteArray UpdateLine = R"({"errormsg":"","success":true,"update":true})";
// Unlike the report of a failed check, which has "update":false, a refused set-up reports
// "update":true beside "success":false.
const QByteArray SetupFailureLine = R"({"errormsg":"Controller initialization failed","success":false,"update":true})";
// Two of Qt's TLS error texts joined by "; ", in the order they are expected in the log. The rows
// append "（%1）" for the URL.
const QString IssuerUnknown =
    QStringLiteral("TLS证书验证失败：The issuer certificate of a locally looked up certificate could not be found; No "
                   "certificates could be verified");

// The messages of the log's error records ("[time] [error] [pid] message").
QStringList errorsOf(const QByteArray &log)
{
    // The closing bracket of the time and the opening one of the pid belong to the marker, so
    // "[error]" inside a message does not match by itself. In "[12:00] [error] [42] text" the
    // marker starts at 6 and is 11 long; the search from 17 finds "] " at 19, and the message is
    // what follows from 21.
    const QString marker = QStringLiteral("] [error] [");
    QStringList errors;
    // Records are split at CRLF only, so a bare line feed stays inside its message. An empty log
    // gives one empty line without a marker, and so an empty list.
    for (const QString &line : QString::fromUtf8(log).split(QStringLiteral("\r\n"))) {
        const int at = line.indexOf(marker);
        const int end = at < 0 ? -1 : line.indexOf(QStringLiteral("] "), at + marker.size());
        if (end >= 0)
            errors.append(line.mid(end + 2));
    }
    return errors;
}

} // namespace

class TestHttps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void certificateAndPin_data();
    void certificateAndPin();
    void unusableSettingsRefuseSetUp_data();
    void unusableSettingsRefuseSetUp();

private:
    // Made once and shared by all rows. QtTest calls initTestCase before the data functions and
    // runs none of them if it fails, so they can dereference this without a check.
    std::unique_ptr<TestCertificates> certificates;
};

void TestHttps::initTestCase()
{
    // Made here and not in a constructor, so that a failure is reported as a test failure with its
    // reason.
    certificates = std::make_unique<TestCertificates>();
    QVERIFY2(certificates->isValid(), qPrintable(certificates->errorText()));
}

void TestHttps::certificateAndPin_data()
{
    QTest::addColumn<TestCertificates::Pair>("served");
    QTest::addColumn<bool>("withCaFile");
    QTest::addColumn<QString>("pins");
    QTest::addColumn<QString>("serverConfig");
    // The error record of the refusal, %1 the version file's URL; empty when the update is installed.
    QTest::addColumn<QString>("failure");

    const TestCertificates &made = *certificates;
    const QString right = QString::fromLatin1(TestCertificates::pinOf(made.server().certificate));
    // A pin computed the same way from another real certificate: it is well formed, so the run
    // gets past set-up and fails on the comparison of keys.
    const QString wrong = QString::fromLatin1(TestCertificates::pinOf(made.otherCa().certificate));
    const QString refusedPin = QStringLiteral("TLS公钥与[Update] PinnedKeys不符（%1）");
    QTest::newRow("private CA in CaFile: installed") << made.server() << true << QString() << QString() << QString();
    QTest::newRow("no CaFile: refused") << made.server() << false << QString() << QString()
                                        << IssuerUnknown + QStringLiteral("（%1）");
    QTest::newRow("expired: refused") << made.expired() << true << QString() << QString()
                                      << QStringLiteral("TLS证书验证失败：The certificate has expired（%1）");
    QTest::newRow("wrong host: refused")
        << made.wrongHost() << true << QString() << QString()
        << QStringLiteral(
               "TLS证书验证失败：The host name did not match any of the valid hosts for this certificate（%1）");
    // CaFile is set here too: naming one private CA must not admit a certificate that does not
    // come from it.
    QTest::newRow("other CA: refused") << made.otherCa() << true << QString() << QString()
                                       << IssuerUnknown + QStringLiteral("（%1）");
    QTest::newRow("right pin: installed") << made.server() << true << right << QString() << QString();
    QTest::newRow("wrong pin: refused") << made.server() << true << wrong << QString() << refusedPin;
    // The matching pin comes last, so the row passes only if the whole list is tried and not just
    // its first entry.
    QTest::newRow("rotated pins, right one second: installed")
        << made.server() << true << wrong + QLatin1Char(',') + right << QString() << QString();
    // Both checks would refuse this server; the record expected is the certificate's, not
    // refusedPin.
    QTest::newRow("wrong pin on a certificate that fails too: the certificate named")
        << made.expired() << true << wrong << QString()
        << QStringLiteral("TLS证书验证失败：The certificate has expired（%1）");
    // nginx prefers an exact "location =" to any prefix location, so only the version file is
    // redirected. The record names the redirect's target and the local file, hence %2 and no %1.
    QTest::newRow("redirect from https to http: refused")
        << made.server() << true << QString()
        << QStringLiteral("location = /app/update.ini { return 302 http://127.0.0.1/app/update.ini; }")
        << QStringLiteral("下载错误：HTTP 302，不跟随重定向：http://127.0.0.1/app/update.ini（file：%2）");
}

void TestHttps::certificateAndPin()
{
    QFETCH(TestCertificates::Pair, served);
    QFETCH(bool, withCaFile);
    QFETCH(QString, pins);
    QFETCH(QString, serverConfig);
    QFETCH(QString, failure);

    QTemporaryDir webRoot;
    QVERIFY(webRoot.isValid());
    // Two files: the second download goes over the connection the first one left open.
    const Release release({{QStringLiteral("bin/core.dll"), "core 2.0.0"}, {QStringLiteral("bin/extra.dll"), "extra"}});
    QVERIFY(publishHttp(release, QStringLiteral("2.0.0"), webRoot.filePath(QStringLiteral("app"))));
    // Declared after webRoot and therefore destroyed before it, so the served folder outlives the
    // fixture.
    const NginxFixture nginx(webRoot.path(), NginxFixture::TlsListener{served.certificate, served.key, serverConfig});
    QVERIFY2(nginx.isRunning(), qPrintable(nginx.errorText()));

    Installation app;
    // The trailing slash matters: file names are appended to the URL as they are, as the expected
    // messages show.
    const QString baseUrl = nginx.tlsBaseUrl() + QStringLiteral("app/");
    app.set(QStringLiteral("Update/URL"), baseUrl);
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    if (withCaFile) {
        // Relative to the application folder.
        QVERIFY(QFile::copy(certificates->caFile(), app.file(QStringLiteral("private-ca.pem"))));
        app.set(QStringLiteral("Update/CaFile"), QStringLiteral("private-ca.pem"));
    }
    if (!pins.isEmpty())
        app.set(QStringLiteral("Update/PinnedKeys"), pins);
    // Taken once the CA file is in place, so that the copy does not count as a change made by the
    // run.
    const FileSet installed = app.snapshot();

    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    // A refused download also exits with 0; only the JSON line and the log tell the two outcomes
    // apart.
    QCOMPARE(run.exitCode, 0);
    if (failure.isEmpty()) {
        QCOMPARE(lastJsonLine(run.out), UpdateLine);
        // An installed update also leaves the server's manifest, moved from 2.0.0/ to the
        // application folder's root, and its version file under update/. The CA file is in no
        // release, so it has to be added or it would show up as a difference.
        FileSet expected = release.files();
        expected.insert(QStringLiteral("md5.txt"), readFile(webRoot.filePath(QStringLiteral("app/2.0.0/md5.txt"))));
        expected.insert(QStringLiteral("update/update.ini"),
                        readFile(webRoot.filePath(QStringLiteral("app/update.ini"))));
        if (withCaFile)
            expected.insert(QStringLiteral("private-ca.pem"), readFile(certificates->caFile()));
        QCOMPARE(app.differencesFrom(expected).join(QStringLiteral(", ")), QString());
        QCOMPARE(errorsOf(app.log()), QStringList());
        return;
    }
    // The report is the same for every refusal and names only the version file; the cause is in
    // the log alone.
    const QJsonObject expected{
        {"errormsg", QStringLiteral("下载%1update.ini失败").arg(baseUrl)}, {"success", false}, {"update", false}};
    QCOMPARE(lastJsonLine(run.out), QJsonDocument(expected).toJson(QJsonDocument::Compact));
    // QString::arg replaces the lowest-numbered marker present, so a single call fills %2 in the
    // redirect row, where there is no %1.
    const QString line = failure.contains(QLatin1String("%2"))
                             ? failure.arg(pathAsClientSees(app.file(QStringLiteral("update/updateTmp.ini"))))
                             : failure.arg(baseUrl + QStringLiteral("update.ini"));
    QVERIFY2(errorsOf(app.log()).contains(line), app.log().constData());
    QCOMPARE(app.differencesFrom(installed), QStringList());
}

void TestHttps::unusableSettingsRefuseSetUp_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("caFileContent"); // written to the application folder's ca.pem when not null
    // The error record, %1 the file it names.
    QTest::addColumn<QString>("failure");

    QTest::newRow("CaFile missing") << "Update/CaFile"
                                    << "missing-ca.pem" << QByteArray()
                                    << QStringLiteral(
                                           "[Update] CaFile \"%1\" cannot be read (No such file or directory); nothing "
                                           "is checked or changed");
    QTest::newRow("CaFile without a certificate")
        << "Update/CaFile"
        << "ca.pem" << QByteArray("not a certificate\n")
        << QStringLiteral("[Update] CaFile \"%1\" holds no PEM certificate; nothing is checked or changed");
    const QString noDigests =
        QStringLiteral("[Update] PinnedKeys \"%1\" is no comma list of base64 SHA-256 digests (32 "
                       "bytes each); nothing is checked or changed");
    // Valid base64 that decodes to 16 bytes instead of 32, so it is the length that rules it out.
    const QString shortPin = QString::fromLatin1(QByteArray(16, 'x').toBase64());
    QTest::newRow("pin of 16 bytes") << "Update/PinnedKeys" << shortPin << QByteArray() << noDigests.arg(shortPin);
    QTest::newRow("pin that is no base64")
        << "Update/PinnedKeys"
        << "not*base64" << QByteArray() << noDigests.arg(QStringLiteral("not*base64"));
}

void TestHttps::unusableSettingsRefuseSetUp()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, caFileContent);
    QFETCH(QString, failure);

    Installation app;
    // No server: nothing may be asked for.
    app.set(QStringLiteral("Update/URL"), QStringLiteral("https://127.0.0.1:%1/app/").arg(closedLoopbackPort()));
    app.set(QStringLiteral("Update/HttpEnable"), QStringLiteral("true"));
    // Null means that no file is written; an empty but non-null array would create an empty
    // ca.pem. The file is closed, and its buffer flushed, at the end of this block, before the
    // snapshot and the run.
    if (!caFileContent.isNull()) {
        QFile file(app.file(QStringLiteral("ca.pem")));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(caFileContent) == caFileContent.size());
    }
    app.set(key, value);
    const FileSet installed = app.snapshot();

    const ToolRun run = app.run({QStringLiteral("console")});
    QVERIFY(run.finished);
    // Settings refused at set-up exit with 1, whereas a failed check exits with 0.
    QCOMPARE(run.exitCode, 1);
    QCOMPARE(lastJsonLine(run.out), SetupFailureLine);
    // Only the CaFile rows still hold %1 here, and for them the value is a file name that the log
    // gives as a full path. The pin rows were filled in when they were made.
    const QString line =
        failure.contains(QLatin1String("%1")) ? failure.arg(pathAsClientSees(app.file(value))) : failure;
    // Windows words the system's reason in its own way.
    const QString linuxReason = QStringLiteral("(No such file or directory)");
    if (runsWindowsClient() && line.contains(linuxReason)) {
        // Splitting at the Linux reason leaves the text up to "cannot be read " and the text from
        // "; nothing is checked" on. A record matches if it has both around some bracketed reason,
        // whatever its wording.
        const QStringList around = line.split(linuxReason);
        const QStringList errors = errorsOf(app.log());
        QVERIFY2(std::any_of(errors.begin(), errors.end(),
                             [&](const QString &error) {
                                 return error.startsWith(around.first() + QLatin1Char('(')) &&
                                        error.endsWith(QLatin1Char(')') + around.last());
                             }),
                 app.log().constData());
    } else {
        QVERIFY2(errorsOf(app.log()).contains(line), app.log().constData());
    }
    QCOMPARE(app.differencesFrom(installed), QStringList());
}

// Runs on a QCoreApplication, so the test itself needs no display. The .moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestHttps)
#include "tst_https.moc"
