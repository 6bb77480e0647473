// The logging facade before (or without) a logger: plain console output with a level prefix.
#include "base/logging.h"

#include <QtTest>

#include <iostream>
#include <sstream>

namespace {

// Captures what a stream receives while it lives.
class StreamCapture
{
public:
    // rdbuf() with an argument installs the new buffer and returns the old one, kept for the
    // destructor. Members are initialised in the order of their declaration, so buffer has to stay
    // declared before previous.
    explicit StreamCapture(std::ostream &stream) : stream(stream), previous(stream.rdbuf(buffer.rdbuf())) {}
    // Puts the old buffer back while the capture's own still exists; otherwise the stream would go
    // on writing into a destroyed one.
    ~StreamCapture() { stream.rdbuf(previous); }
    std::string text() const { return buffer.str(); }

private:
    std::ostream &stream;
    std::ostringstream buffer;
    std::streambuf *previous;
};

} // namespace

class TestLogging : public QObject
{
    Q_OBJECT

private slots:
    void fallBackWithoutLogger_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("expectedOut");
        QTest::addColumn<QString>("expectedErr");
        // The level is the case number in the test's switch. Debug, info and warn are expected on
        // standard output, error alone on standard error.
        QTest::newRow("debug") << 0 << "[DEBUG] 消息 {}\n"
                               << "";
        QTest::newRow("info") << 1 << "[INFO] 消息 {}\n"
                              << "";
        QTest::newRow("warn") << 2 << "[WARN] 消息 {}\n"
                              << "";
        QTest::newRow("error") << 3 << ""
                               << "[ERROR] 消息 {}\n";
    }

    void fallBackWithoutLogger()
    {
        QFETCH(int, level);
        QFETCH(QString, expectedOut);
        QFETCH(QString, expectedErr);
        // Braces stay as they are: messages are never format strings.
        const QString message = QStringLiteral("消息 {}");
        // Declared outside the block, so the comparisons run after both streams are restored; a
        // failing QCOMPARE then reports to the real console.
        std::string out, err;
        {
            StreamCapture captureOut(std::cout);
            StreamCapture captureErr(std::cerr);
            switch (level) {
            case 0:
                logDebug(message);
                break;
            case 1:
                logInfo(message);
                break;
            case 2:
                logWarn(message);
                break;
            // Takes level 3, the error row.
            default:
                logError(message);
                break;
            }
            out = captureOut.text();
            err = captureErr.text();
        }
        QCOMPARE(QString::fromStdString(out), expectedOut);
        QCOMPARE(QString::fromStdString(err), expectedErr);
    }
};

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
