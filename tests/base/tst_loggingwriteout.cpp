// When the records of a logger that batches its writes reach the file: warnings and errors at once, other
// records without any further record once the event loop runs, everything at flushLog.
#include "base/logging.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int LagMs = 200;

} // namespace

class TestLoggingWriteOut : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        startLogger({"writeout", dir.filePath(QStringLiteral("writeout.log")), 1048576, 1, false, LagMs});
        // The first record of a run is written out at once.
        logInfo(QStringLiteral("first"));
        QVERIFY(logText().contains("first"));
    }

    void record_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("debug, soon") << 0 << false;
        QTest::newRow("info, soon") << 1 << false;
        QTest::newRow("warning, at once") << 2 << true;
        QTest::newRow("error, at once") << 3 << true;
    }

    void record()
    {
        QFETCH(int, level);
        QFETCH(bool, atOnce);
        const QString text = QStringLiteral("记录 %1").arg(QTest::currentDataTag());
        // Right after a write-out, so the record falls within the lag.
        logWarn(QStringLiteral("write-out"));
        switch (level) {
        case 0:
            logDebug(text);
            break;
        case 1:
            logInfo(text);
            break;
        case 2:
            logWarn(text);
            break;
        default:
            logError(text);
            break;
        }
        if (atOnce)
            QVERIFY(logText().contains(text));
        else
            QTRY_VERIFY_WITH_TIMEOUT(logText().contains(text), 5000);
    }

    void flushLogWritesOut()
    {
        logWarn(QStringLiteral("write-out"));
        logInfo(QStringLiteral("before the reader"));
        flushLog();
        QVERIFY(logText().contains(QStringLiteral("before the reader")));
    }

private:
    QString logText() const
    {
        QFile file(dir.filePath(QStringLiteral("writeout.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    QTemporaryDir dir;
};

QTEST_GUILESS_MAIN(TestLoggingWriteOut)
#include "tst_loggingwriteout.moc"
