// The TLS policy's pieces that need no server: the pin of a certificate against openssl's digest of its
// SubjectPublicKeyInfo, the spellings of [Update] PinnedKeys, and the set-up problems of the TLS settings.
#include "config/configstore.h"
#include "http/tlspolicy.h"
#include "support/testcertificates.h"

#include <QFile>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class TestTlsPolicy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pinIsOpensslsDigest_data();
    void pinIsOpensslsDigest();
    void pinnedKeysSpellings_data();
    void pinnedKeysSpellings();
    void setUpProblem_data();
    void setUpProblem();

private:
    std::unique_ptr<TestCertificates> certificates;
};

void TestTlsPolicy::initTestCase()
{
    certificates = std::make_unique<TestCertificates>();
    QVERIFY2(certificates->isValid(), qPrintable(certificates->errorText()));
}

void TestTlsPolicy::pinIsOpensslsDigest_data()
{
    QTest::addColumn<QString>("certificateFile");
    QTest::newRow("server") << certificates->server().certificate;
    QTest::newRow("CA") << certificates->caFile();
    QTest::newRow("other CA's server") << certificates->otherCa().certificate;
}

void TestTlsPolicy::pinIsOpensslsDigest()
{
    QFETCH(QString, certificateFile);
    const QList<QSslCertificate> read = QSslCertificate::fromPath(certificateFile);
    QCOMPARE(read.size(), 1);
    const QByteArray expected = TestCertificates::pinOf(certificateFile);
    QCOMPARE(expected.size(), 44);
    QCOMPARE(TlsPolicy::pinOf(read.first()), expected);
}

void TestTlsPolicy::pinnedKeysSpellings_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<int>("count");

    const QString digest = QString::fromLatin1(QByteArray(32, 'a').toBase64());
    QTest::newRow("empty: nothing pinned") << QString() << true << 0;
    QTest::newRow("one") << digest << true << 1;
    QTest::newRow("two with spaces") << QStringLiteral(" %1 , %1 ").arg(digest) << true << 2;
    QTest::newRow("trailing comma") << digest + QLatin1Char(',') << true << 1;
    QTest::newRow("31 bytes") << QString::fromLatin1(QByteArray(31, 'a').toBase64()) << false << 0;
    QTest::newRow("33 bytes") << QString::fromLatin1(QByteArray(33, 'a').toBase64()) << false << 0;
    QTest::newRow("hex instead of base64") << QString::fromLatin1(QByteArray(32, 'a').toHex()) << false << 0;
    QTest::newRow("one good, one not base64") << digest + QStringLiteral(",not*base64") << false << 0;
}

void TestTlsPolicy::pinnedKeysSpellings()
{
    QFETCH(QString, text);
    QFETCH(bool, usable);
    QFETCH(int, count);
    const std::optional<QList<QByteArray>> pins = ConfigStore::parsePinnedKeys(text);
    QCOMPARE(pins.has_value(), usable);
    if (pins)
        QCOMPARE(pins->size(), count);
}

void TestTlsPolicy::setUpProblem_data()
{
    QTest::addColumn<QString>("caFile");     // relative to the application folder
    QTest::addColumn<QByteArray>("content"); // of caFile, when not null
    QTest::addColumn<QString>("pins");
    // %1: caFile's absolute path.
    QTest::addColumn<QString>("problem");

    QFile ca(certificates->caFile());
    QVERIFY(ca.open(QIODevice::ReadOnly));
    const QByteArray caPem = ca.readAll();
    QTest::newRow("nothing set") << QString() << QByteArray() << QString() << QString();
    QTest::newRow("a CA") << "ca.pem" << caPem << QString() << QString();
    QTest::newRow("two CAs") << "ca.pem" << caPem + caPem << QString() << QString();
    QTest::newRow("missing") << "ca.pem" << QByteArray() << QString()
                             << QStringLiteral("[Update] CaFile \"%1\" cannot be read (No such file or directory); "
                                               "nothing is checked or changed");
    QTest::newRow("no certificate")
        << "ca.pem" << QByteArray("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n") << QString()
        << QStringLiteral("[Update] CaFile \"%1\" holds no PEM certificate; nothing is checked or changed");
    QTest::newRow("pin of 8 bytes") << QString() << QByteArray() << "AAAAAAAAAAA="
                                    << QStringLiteral("[Update] PinnedKeys \"AAAAAAAAAAA=\" is no comma list of base64 "
                                                      "SHA-256 digests (32 bytes each); nothing is checked or changed");
}

void TestTlsPolicy::setUpProblem()
{
    QFETCH(QString, caFile);
    QFETCH(QByteArray, content);
    QFETCH(QString, pins);
    QFETCH(QString, problem);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    QFile cfg(folder.filePath(QStringLiteral("system.cfg")));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write("[Update]\nCaFile=" + caFile.toUtf8() + "\nPinnedKeys=" + pins.toUtf8() + "\n");
    cfg.close();
    if (!content.isNull()) {
        QFile file(folder.filePath(caFile));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(content) == content.size());
    }
    const ConfigStore config(cfg.fileName(), folder.path());
    QCOMPARE(config.caFilePath(), caFile.isEmpty() ? QString() : folder.filePath(caFile));
    QCOMPARE(TlsPolicy::setUpProblem(config),
             problem.contains(QLatin1String("%1")) ? problem.arg(folder.filePath(caFile)) : problem);
}

QTEST_GUILESS_MAIN(TestTlsPolicy)
#include "tst_tlspolicy.moc"
