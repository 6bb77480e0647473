// What update-server makes of a release with patches: every version reply is the very bytes it would be without
// them, so that a client that does not know patches fetches exactly what it fetched before, and the patch list and
// the patches are served to a client that asks for them.
#include "server/releasecatalogue.h"
#include "server/requestanswer.h"

#include "support/testappfolder.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// A failing QVERIFY leaves this function but not the test that called it; the test goes on and is
// still counted as failed.
void writeRelease(const QString &root, bool withPatches)
{
    QVERIFY(writeFile(root + QStringLiteral("/1/latest.txt"), "2.0\n"));
    QVERIFY(writeFile(root + QStringLiteral("/1/1.0/bin/core.dll"), "core 1.0"));
    QVERIFY(writeFile(root + QStringLiteral("/1/1.0/readme.txt"), "readme"));
    QVERIFY(writeFile(root + QStringLiteral("/1/2.0/bin/core.dll"), "core 2.0"));
    QVERIFY(writeFile(root + QStringLiteral("/1/2.0/readme.txt"), "readme"));
    if (!withPatches)
        return;
    // The list has a header and no entries, and the signature is mere text. The tests below depend
    // on these files being present, not on what they say.
    QVERIFY(writeFile(root + QStringLiteral("/1/2.0/update/patches.txt"), "update-patches 1\n"));
    QVERIFY(writeFile(root + QStringLiteral("/1/2.0/update/patches.txt.sig"), "signature\n"));
    QVERIFY(writeFile(root + QStringLiteral("/1/2.0/update/patches/1/bin/core.dll.zst"), "patch"));
}

std::shared_ptr<ReleaseCatalogue> catalogueOf(const QString &root)
{
    // Problems are not handed on; the first test notices a failed load by the missing release.
    QStringList problems;
    QStringList notes;
    return loadCatalogue(root + QLatin1Char('/'), problems, notes);
}

} // namespace

// Both tests build their folders with writeRelease() and load them through catalogueOf(). The
// first compares a release with and without patches, the second asks for the patch files
// themselves.
class TestPatchCatalogue : public QObject
{
    Q_OBJECT

private slots:
    void repliesListNoPatch();
    void patchesAreServed_data();
    void patchesAreServed();
};

void TestPatchCatalogue::repliesListNoPatch()
{
    QTemporaryDir plain;
    QTemporaryDir patched;
    writeRelease(plain.path(), false);
    writeRelease(patched.path(), true);
    const auto before = catalogueOf(plain.path());
    const auto after = catalogueOf(patched.path());
    // Checked first because the lines below dereference both releases.
    QVERIFY(before->release(1) && after->release(1));
    QCOMPARE(after->release(1)->fullReply, before->release(1)->fullReply);
    QCOMPARE(after->release(1)->replyForKept.value(QStringLiteral("1.0")),
             before->release(1)->replyForKept.value(QStringLiteral("1.0")));
    // value() gives an empty default for a missing key, so two missing replies would pass as equal
    // above. The count shows that there is an entry for 1.0: core.dll differs, readme.txt is the
    // same, and the three patch files are not counted.
    QCOMPARE(after->release(1)->countForKept.value(QStringLiteral("1.0")), 1);
}

void TestPatchCatalogue::patchesAreServed_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("list") << QStringLiteral("update") << QStringLiteral("patches.txt");
    QTest::newRow("signature") << QStringLiteral("update") << QStringLiteral("patches.txt.sig");
    // A patch lies several folders deep, so its folder goes into the path and the bare file name
    // into the name.
    QTest::newRow("patch") << QStringLiteral("update/patches/1/bin") << QStringLiteral("core.dll.zst");
}

void TestPatchCatalogue::patchesAreServed()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QTemporaryDir patched;
    writeRelease(patched.path(), true);
    const auto catalogue = catalogueOf(patched.path());
    const QByteArray request = makeFileRequest({path, name});
    // answerRequest takes header and payload apart, so the header is filled in by hand. Its length
    // must match the payload, and the last field is the project type, the folder 1.
    const PacketHeader header{PacketMagic, static_cast<quint32>(request.size()), CmdFileDownload, 1};
    const RequestAnswer answer = answerRequest(*catalogue, header, request.constData(), request.size());
    // StreamFile means that the file was found among those to serve; its content is not read here.
    QCOMPARE(answer.kind, RequestAnswer::StreamFile);
}

QTEST_GUILESS_MAIN(TestPatchCatalogue)
#include "tst_patchcatalogue.moc"
