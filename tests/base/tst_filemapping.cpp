// An installed file mapped read-only: its bytes as they are on disk, and no mapping of what is no regular file
// or is larger than allowed.
#include "base/filemapping.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestFileMapping : public QObject
{
    Q_OBJECT

private slots:
    void mapsTheFilesBytes_data();
    void mapsTheFilesBytes();
    void refusesWhatIsNoFileWithinItsBound_data();
    void refusesWhatIsNoFileWithinItsBound();
    void openFileMayStillBeWritten();

private:
    QString write(const QString &name, const QByteArray &bytes);
    QTemporaryDir dir;
};

QString TestFileMapping::write(const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return QString();
    return path;
}

void TestFileMapping::mapsTheFilesBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("one byte") << QByteArray("x");
    QTest::newRow("several pages") << QByteArray(3 * 65536 + 17, '\x5a');
}

void TestFileMapping::mapsTheFilesBytes()
{
    QFETCH(QByteArray, bytes);
    const QString path = write(QStringLiteral("f.bin"), bytes);
    QVERIFY(!path.isEmpty());
    ReadOnlyFileMapping mapping;
    QVERIFY(mapping.map(path, bytes.size()));
    QVERIFY(mapping.data());
    QCOMPARE(QByteArray(mapping.data(), static_cast<int>(mapping.size())), bytes);
    mapping.unmap();
    QCOMPARE(mapping.size(), 0);
}

void TestFileMapping::refusesWhatIsNoFileWithinItsBound_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << QStringLiteral("missing");
    QTest::newRow("a folder") << QStringLiteral("folder");
    QTest::newRow("larger than the bound") << QStringLiteral("large");
#ifndef Q_OS_WIN
    QTest::newRow("a link to a file") << QStringLiteral("link");
#endif
}

void TestFileMapping::refusesWhatIsNoFileWithinItsBound()
{
    QFETCH(QString, kind);
    const QString file = write(QStringLiteral("f.bin"), QByteArray(1000, 'a'));
    QString path = dir.filePath(kind);
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    else if (kind == QLatin1String("large"))
        path = file;
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(file, path));
    ReadOnlyFileMapping mapping;
    QVERIFY(!mapping.map(path, 999));
    QVERIFY(!mapping.data());
    QCOMPARE(mapping.size(), 0);
}

void TestFileMapping::openFileMayStillBeWritten()
{
    // The host program may keep writing its own files while they are mapped; what it writes shows.
    const QString path = write(QStringLiteral("f.bin"), QByteArray(8192, 'a'));
    ReadOnlyFileMapping mapping;
    QVERIFY(mapping.map(path, 8192));
    QFile writer(path);
    QVERIFY(writer.open(QIODevice::ReadWrite));
    QVERIFY(writer.seek(4096));
    QCOMPARE(writer.write("b"), 1);
    writer.close();
    QCOMPARE(mapping.data()[4096], 'b');
}

QTEST_GUILESS_MAIN(TestFileMapping)
#include "tst_filemapping.moc"
