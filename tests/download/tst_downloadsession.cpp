// The download session over a scripted transport: what it reports while the files arrive, which failures it
// retries and after which pauses, when it asks for the rest of a file, cancelling, and the signed release.
#include "download/downloadsession.h"

#include "download/downloadtransport.h"
#include "download/receivedfile.h"
#include "release/releasecheck.h"
#include "support/consolelogcapture.h"
#include "support/downloadvalues.h"
#include "support/filetree.h"
#include "support/md5hex.h"
#include "support/signedrelease.h"
#include "support/testappfolder.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

const QString Broken = QStringLiteral("网络中断");
const QByteArray Validator = "\"v1\"";

// What the scripted sender does for one fetch.
struct Answer
{
    enum class End {
        Whole, // the sender says the body is whole; the attempt ends as the sink takes it
        Cut,   // the attempt fails after the blocks
        Hangs, // nothing more comes until the transport is stopped
    };
    bool body = true; // false: the attempt fails before any body
    BodyStart start;
    QByteArrayList blocks;
    End end = End::Whole;
    // As the attempt's end says it, whatever the sink made of the body: the TCP channel leaves that judgement
    // to the session.
    bool passing = true;
    QString failure;

    Answer &offering(const QByteArray &validator, bool ranges = true)
    {
        start.resumable = ranges;
        start.validator = validator;
        return *this;
    }
    Answer &notPassing(const QString &why)
    {
        passing = false;
        failure = why;
        return *this;
    }
};
using Script = QVector<Answer>;

QByteArrayList blocksOf(const QByteArray &bytes)
{
    QByteArrayList blocks;
    for (int at = 0; at < bytes.size(); at += 3)
        blocks.append(bytes.mid(at, 3));
    return blocks;
}

// A body of bytes from offset, announcing length (-1: nothing), that ends as end says.
Answer bodyAnswer(qint64 offset, qint64 length, const QByteArray &bytes, Answer::End end)
{
    Answer answer;
    answer.start.offset = offset;
    answer.start.length = length;
    answer.blocks = blocksOf(bytes);
    answer.end = end;
    answer.failure = end == Answer::End::Cut ? Broken : QString();
    return answer;
}

Answer whole(const QByteArray &bytes)
{
    return bodyAnswer(0, bytes.size(), bytes, Answer::End::Whole);
}

Answer unannounced(const QByteArray &bytes)
{
    return bodyAnswer(0, -1, bytes, Answer::End::Whole);
}

// The rest of a file of bytes, from offset.
Answer rest(qint64 offset, const QByteArray &bytes)
{
    return bodyAnswer(offset, bytes.size() - offset, bytes.mid(offset), Answer::End::Whole);
}

// The first bytes sent of a body that announces length, and the connection breaks.
Answer cut(const QByteArray &sent, qint64 length)
{
    return bodyAnswer(0, length, sent, Answer::End::Cut);
}

Answer failsBeforeBody()
{
    Answer answer;
    answer.body = false;
    answer.failure = Broken;
    return answer;
}

// Plays one scripted answer per fetch, always from the event loop, as the real transports end their attempts.
class ScriptedTransport : public DownloadTransport
{
public:
    struct Fetch
    {
        int index = 0;
        qint64 resumeFrom = 0;
        QByteArray validator;
    };

    explicit ScriptedTransport(const Script &script) : script(script) {}

    void fetch(int index, BodySink *sink, qint64 resumeFrom, const QByteArray &validator) override
    {
        fetches.append({index, resumeFrom, validator});
        const int attempt = ++generation;
        QTimer::singleShot(0, this, [this, attempt, sink] {
            if (attempt == generation)
                play(script.value(fetches.size() - 1, failsBeforeBody().notPassing(QStringLiteral("unscripted"))),
                     sink);
        });
    }
    void stop() override
    {
        ++generation;
        ++stops;
    }

    QVector<Fetch> fetches;
    int stops = 0;

private:
    void play(const Answer &answer, BodySink *sink)
    {
        const auto end = [&](bool whole) { emit attemptEnded(AttemptEnd{whole, answer.passing, answer.failure}); };
        if (!answer.body)
            return end(false);
        if (sink->beginBody(answer.start) != BodyVerdict::Stored)
            return end(false);
        for (const QByteArray &block : answer.blocks) {
            if (sink->appendBody(block) != BodyVerdict::Stored)
                return end(false);
        }
        if (answer.end == Answer::End::Whole)
            end(sink->endBody() == BodyVerdict::Stored);
        else if (answer.end == Answer::End::Cut)
            end(false);
    }

    Script script;
    int generation = 0;
};

// A session over a scripted transport, and what it reported, in order.
struct Run
{
    Run(const Script &script, const QString &temporaryFolder, const QList<int> &retryDelays = {})
        : transport(script), session(&transport)
    {
        session.setTemporaryFolder(temporaryFolder);
        session.setRetryDelays(retryDelays);
        const auto note = [this](const QString &event) { events.append(event); };
        QObject::connect(&session, &DownloadSession::fileStarted,
                         [note](int index) { note(QStringLiteral("started %1").arg(index)); });
        QObject::connect(&session, &DownloadSession::progressed, [note](const DownloadProgress &at) {
            QString line = QStringLiteral("progress %1/%2 %3 %4/%5 after %6")
                               .arg(at.fileIndex)
                               .arg(at.fileCount)
                               .arg(at.fileName)
                               .arg(at.fileBytes)
                               .arg(at.fileSize)
                               .arg(at.doneBytes);
            if (at.attempt > 0)
                line += QStringLiteral(" attempt %1").arg(at.attempt);
            note(line);
        });
        QObject::connect(&session, &DownloadSession::retryScheduled, [note](int index, int attempt, int delayMs) {
            note(QStringLiteral("retry %1 #%2 in %3 ms").arg(index).arg(attempt).arg(delayMs));
        });
        QObject::connect(&session, &DownloadSession::retryStarted, [note](int index, int attempt) {
            note(QStringLiteral("retrying %1 #%2").arg(index).arg(attempt));
        });
        QObject::connect(&session, &DownloadSession::fileDone,
                         [note](int index) { note(QStringLiteral("done %1").arg(index)); });
        QObject::connect(&session, &DownloadSession::finished, [note](const DownloadOutcome &outcome) {
            note(QStringLiteral("finished ") + QLatin1String(nameOf(outcome.status)));
        });
    }

    // Starts the session and waits for its end.
    bool runToEnd(const QVector<DownloadItem> &items)
    {
        QSignalSpy finished(&session, &DownloadSession::finished);
        session.start(items);
        return (finished.count() == 1 || finished.wait(10000)) && finished.count() == 1 && !session.isRunning();
    }

    ScriptedTransport transport;
    DownloadSession session;
    QStringList events;
};

} // namespace

Q_DECLARE_METATYPE(Script)

class TestDownloadSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void allFilesArrive_data();
    void allFilesArrive();
    void emptyListIsDownloaded();
    void failedAttempts_data();
    void failedAttempts();
    void resuming_data();
    void resuming();
    void cancel_data();
    void cancel();
    void signedRelease_data();
    void signedRelease();

private:
    QString root() const { return dir->path() + QStringLiteral("/dl/"); }
    // Items of these paths below the temporary folder, with the given digests.
    QVector<DownloadItem> itemsOf(const QStringList &paths, const QStringList &md5s = QStringList()) const;

    std::unique_ptr<QTemporaryDir> dir;
};

void TestDownloadSession::initTestCase()
{
    qRegisterMetaType<DownloadProgress>();
    qRegisterMetaType<DownloadOutcome>();
}

void TestDownloadSession::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestDownloadSession::cleanup()
{
    dir.reset();
}

QVector<DownloadItem> TestDownloadSession::itemsOf(const QStringList &paths, const QStringList &md5s) const
{
    QVector<DownloadItem> items;
    for (int i = 0; i < paths.size(); ++i)
        items.append({root() + paths.at(i), paths.at(i), md5s.value(i), {}});
    return items;
}

void TestDownloadSession::allFilesArrive_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<Script>("script");
    QTest::addColumn<FileTree>("arrived");
    QTest::addColumn<QStringList>("events");

    QTest::newRow("lengths announced") << QStringList{QStringLiteral("a.bin"), QStringLiteral("sub/b.bin")}
                                       << Script{whole("abcdef"), whole("ghij")}
                                       << FileTree{{QStringLiteral("a.bin"), "abcdef"},
                                                   {QStringLiteral("sub/"), ""},
                                                   {QStringLiteral("sub/b.bin"), "ghij"}}
                                       << QStringList{QStringLiteral("started 0"),
                                                      QStringLiteral("progress 0/2 a.bin 0/6 after 0"),
                                                      QStringLiteral("progress 0/2 a.bin 3/6 after 0"),
                                                      QStringLiteral("progress 0/2 a.bin 6/6 after 0"),
                                                      QStringLiteral("done 0"),
                                                      QStringLiteral("started 1"),
                                                      QStringLiteral("progress 1/2 b.bin 0/4 after 6"),
                                                      QStringLiteral("progress 1/2 b.bin 3/4 after 6"),
                                                      QStringLiteral("progress 1/2 b.bin 4/4 after 6"),
                                                      QStringLiteral("done 1"),
                                                      QStringLiteral("finished Downloaded")};
    QTest::newRow("no lengths announced") << QStringList{QStringLiteral("a.bin"), QStringLiteral("b.bin")}
                                          << Script{unannounced("abcd"), unannounced("e")}
                                          << FileTree{{QStringLiteral("a.bin"), "abcd"}, {QStringLiteral("b.bin"), "e"}}
                                          << QStringList{QStringLiteral("started 0"),
                                                         QStringLiteral("progress 0/2 a.bin 0/-1 after 0"),
                                                         QStringLiteral("progress 0/2 a.bin 3/-1 after 0"),
                                                         QStringLiteral("progress 0/2 a.bin 4/-1 after 0"),
                                                         QStringLiteral("done 0"),
                                                         QStringLiteral("started 1"),
                                                         QStringLiteral("progress 1/2 b.bin 0/-1 after 4"),
                                                         QStringLiteral("progress 1/2 b.bin 1/-1 after 4"),
                                                         QStringLiteral("done 1"),
                                                         QStringLiteral("finished Downloaded")};
    QTest::newRow("an empty file first") << QStringList{QStringLiteral("empty.txt"), QStringLiteral("b.bin")}
                                         << Script{whole(""), whole("xyz")}
                                         << FileTree{{QStringLiteral("empty.txt"), ""},
                                                     {QStringLiteral("b.bin"), "xyz"}}
                                         << QStringList{QStringLiteral("started 0"),
                                                        QStringLiteral("progress 0/2 empty.txt 0/0 after 0"),
                                                        QStringLiteral("done 0"),
                                                        QStringLiteral("started 1"),
                                                        QStringLiteral("progress 1/2 b.bin 0/3 after 0"),
                                                        QStringLiteral("progress 1/2 b.bin 3/3 after 0"),
                                                        QStringLiteral("done 1"),
                                                        QStringLiteral("finished Downloaded")};
}

void TestDownloadSession::allFilesArrive()
{
    QFETCH(QStringList, paths);
    QFETCH(Script, script);
    QFETCH(FileTree, arrived);
    QFETCH(QStringList, events);

    Run run(script, root(), {0, 0});
    QVERIFY(run.runToEnd(itemsOf(paths)));
    QCOMPARE(run.events, events);
    QCOMPARE(run.session.outcome().status, DownloadOutcome::Downloaded);
    QCOMPARE(run.session.outcome().failure, QString());
    QCOMPARE(run.session.outcome().fileIndex, -1);
    QCOMPARE(run.session.progress().fileIndex, paths.size());
    QCOMPARE(run.session.progress().doneBytes, qint64(arrived.values().join().size()));
    QCOMPARE(run.transport.fetches.size(), paths.size());
    QCOMPARE(readTree(root()), arrived);
}

void TestDownloadSession::emptyListIsDownloaded()
{
    Run run(Script(), root());
    QVERIFY(run.runToEnd({}));
    QCOMPARE(run.events, QStringList{QStringLiteral("finished Downloaded")});
    QCOMPARE(run.session.outcome().fileIndex, -1);
    QVERIFY(run.transport.fetches.isEmpty());
}

void TestDownloadSession::failedAttempts_data()
{
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<QString>("md5");
    QTest::addColumn<Script>("script");
    QTest::addColumn<DownloadOutcome::Status>("status");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("failure"); // as the outcome says it; "<file>" stands for the file's local path
    QTest::addColumn<QStringList>("log");

    const QString waitsForRetry = QStringLiteral("[WARN] 下载失败，等待重试: a.bin");
    const QString retryOne = QStringLiteral("[INFO] 重试下载: a.bin, 尝试次数: 1");
    const QString broken = QStringLiteral("[INFO] ") + Broken;
    QTest::newRow("passing failure, then whole")
        << QList<int>{0, 1} << QString() << Script{cut("abc", 6), whole("abcdef")} << DownloadOutcome::Downloaded << 2
        << QString() << QStringList{broken, waitsForRetry, QStringLiteral("[INFO] 等待0毫秒后重试"), retryOne};
    QTest::newRow("passing failures until the retries are spent")
        << QList<int>{0, 2} << QString() << Script{failsBeforeBody(), failsBeforeBody(), failsBeforeBody()}
        << DownloadOutcome::Failed << 3 << Broken
        << QStringList{broken,
                       waitsForRetry,
                       QStringLiteral("[INFO] 等待0毫秒后重试"),
                       retryOne,
                       broken,
                       waitsForRetry,
                       QStringLiteral("[INFO] 等待2毫秒后重试"),
                       QStringLiteral("[INFO] 重试下载: a.bin, 尝试次数: 2"),
                       QStringLiteral("[ERROR] ") + Broken,
                       QStringLiteral("[ERROR] 下载最终失败，已达到最大重试次数: a.bin")};
    QTest::newRow("no retries configured")
        << QList<int>() << QString() << Script{failsBeforeBody()} << DownloadOutcome::Failed << 1 << Broken
        << QStringList{QStringLiteral("[ERROR] ") + Broken};
    QTest::newRow("failure that is not passing")
        << QList<int>{0, 0} << QString() << Script{failsBeforeBody().notPassing(QStringLiteral("HTTP 404"))}
        << DownloadOutcome::Failed << 1 << QStringLiteral("HTTP 404")
        << QStringList{QStringLiteral("[ERROR] HTTP 404")};
    // The file's own verdict speaks before the attempt's end: the HTTP channel calls a short body no passing
    // failure, the TCP channel a refused one a passing failure.
    QTest::newRow("short body") << QList<int>{0} << QString()
                                << Script{bodyAnswer(0, 6, "abc", Answer::End::Whole).notPassing(QString()),
                                          whole("abcdef")}
                                << DownloadOutcome::Downloaded << 2 << QString()
                                << QStringList{QStringLiteral("[INFO] 下载文件 \"a.bin\" 时出错: 只收到3/6字节"),
                                               waitsForRetry, QStringLiteral("[INFO] 等待0毫秒后重试"), retryOne};
    QTest::newRow("body beyond its length")
        << QList<int>{0, 0} << QString() << Script{bodyAnswer(0, 2, "abc", Answer::End::Whole)}
        << DownloadOutcome::Failed << 1 << QStringLiteral("文件超出长度上限(2 字节):<file>")
        << QStringList{QStringLiteral("[ERROR] 文件超出长度上限(2 字节):<file>")};
    QTest::newRow("wrong digest") << QList<int>{0, 0} << md5Hex("abcdef") << Script{whole("abcdeX")}
                                  << DownloadOutcome::Failed << 1 << QStringLiteral("文件校验失败:<file>")
                                  << QStringList{QStringLiteral("[ERROR] 文件校验失败:<file> (expected ") +
                                                 md5Hex("abcdef") + QStringLiteral(", got ") + md5Hex("abcdeX") +
                                                 QLatin1Char(')')};
}

void TestDownloadSession::failedAttempts()
{
    QFETCH(QList<int>, delays);
    QFETCH(QString, md5);
    QFETCH(Script, script);
    QFETCH(DownloadOutcome::Status, status);
    QFETCH(int, attempts);
    QFETCH(QString, failure);
    QFETCH(QStringList, log);

    const QVector<DownloadItem> items = itemsOf({QStringLiteral("a.bin")}, {md5});
    Run run(script, root(), delays);
    ConsoleLogCapture capture;
    QVERIFY(run.runToEnd(items));
    QCOMPARE(run.session.outcome().status, status);
    QCOMPARE(run.transport.fetches.size(), attempts);
    // Each retry after its own pause, as configured.
    QStringList retries;
    for (int attempt = 1; attempt < attempts; ++attempt)
        retries << QStringLiteral("retry 0 #%1 in %2 ms").arg(attempt).arg(delays.at(attempt - 1));
    QCOMPARE(run.events.filter(QRegularExpression(QStringLiteral("^retry "))), retries);
    const QString localPath = items.at(0).localPath;
    QCOMPARE(capture.lines(), log.replaceInStrings(QStringLiteral("<file>"), localPath));
    QCOMPARE(run.session.outcome().failure, failure.replace(QStringLiteral("<file>"), localPath));
    if (status == DownloadOutcome::Downloaded) {
        QCOMPARE(readTree(root()), FileTree({{QStringLiteral("a.bin"), "abcdef"}}));
        return;
    }
    // No part of a failed file stays.
    QCOMPARE(run.session.outcome().fileIndex, 0);
    QCOMPARE(entriesBelow(root()), QStringList());
}

void TestDownloadSession::resuming_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<qint64>("resumeFrom"); // as the second fetch asks
    QTest::addColumn<QByteArray>("validator");
    QTest::addColumn<qint64>("secondStart"); // the file's bytes on disk as the second body begins

    QTest::newRow("ranges and a validator")
        << Script{cut("abc", 6).offering(Validator), rest(3, "abcdef")} << 3LL << Validator << 3LL;
    QTest::newRow("ranges without a validator")
        << Script{cut("abc", 6).offering(QByteArray()), whole("abcdef")} << 0LL << QByteArray() << 0LL;
    QTest::newRow("a validator without ranges")
        << Script{cut("abc", 6).offering(Validator, false), whole("abcdef")} << 0LL << QByteArray() << 0LL;
    QTest::newRow("nothing on disk yet") << Script{cut("", 6).offering(Validator), whole("abcdef")} << 0LL
                                         << QByteArray() << 0LL;
    // The sender may answer with the whole file after all: it starts the file afresh.
    QTest::newRow("the whole file instead of the rest")
        << Script{cut("abc", 6).offering(Validator), whole("abcdef")} << 3LL << Validator << 0LL;
    QTest::newRow("a short body resumes")
        << Script{bodyAnswer(0, 6, "abc", Answer::End::Whole).offering(Validator), rest(3, "abcdef")} << 3LL
        << Validator << 3LL;
}

void TestDownloadSession::resuming()
{
    QFETCH(Script, script);
    QFETCH(qint64, resumeFrom);
    QFETCH(QByteArray, validator);
    QFETCH(qint64, secondStart);

    Run run(script, root(), {0});
    QVERIFY(run.runToEnd(itemsOf({QStringLiteral("a.bin")}, {md5Hex("abcdef")})));
    QCOMPARE(run.session.outcome().status, DownloadOutcome::Downloaded);
    QCOMPARE(run.transport.fetches.size(), 2);
    QCOMPARE(run.transport.fetches.at(0).resumeFrom, 0);
    QCOMPARE(run.transport.fetches.at(0).validator, QByteArray());
    QCOMPARE(run.transport.fetches.at(1).resumeFrom, resumeFrom);
    QCOMPARE(run.transport.fetches.at(1).validator, validator);
    const int retrying = run.events.indexOf(QStringLiteral("retrying 0 #1"));
    QVERIFY(retrying > 0);
    QCOMPARE(run.events.value(retrying + 1),
             QStringLiteral("progress 0/1 a.bin %1/6 after 0 attempt 1").arg(secondStart));
    QCOMPARE(readTree(root()), FileTree({{QStringLiteral("a.bin"), "abcdef"}}));
}

void TestDownloadSession::cancel_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("inPause"); // else during the attempt

    // A pause long enough never to end within the test: the cancel must not wait for it.
    QTest::newRow("during a pause") << Script{cut("abc", 6).offering(Validator)} << true;
    QTest::newRow("during an attempt") << Script{bodyAnswer(0, 6, "abc", Answer::End::Hangs)} << false;
}

void TestDownloadSession::cancel()
{
    QFETCH(Script, script);
    QFETCH(bool, inPause);

    Run run(script, root(), {600000});
    QSignalSpy finished(&run.session, &DownloadSession::finished);
    QSignalSpy retryScheduled(&run.session, &DownloadSession::retryScheduled);
    run.session.start(itemsOf({QStringLiteral("a.bin")}));
    if (inPause)
        QVERIFY(retryScheduled.wait(10000));
    else
        QTRY_COMPARE(run.session.progress().fileBytes, 3);
    const QString part = ReceivedFile::partPathOf(root() + QStringLiteral("a.bin"));
    QCOMPARE(readFile(part), QByteArray("abc"));
    const int stopsBefore = run.transport.stops;

    run.session.cancel();
    QCOMPARE(finished.count(), 1);
    QVERIFY(!run.session.isRunning());
    QCOMPARE(run.session.outcome().status, DownloadOutcome::Cancelled);
    QCOMPARE(run.session.outcome().failure, QString());
    QCOMPARE(run.session.outcome().fileIndex, 0);
    QVERIFY(run.transport.stops > stopsBefore);
    QCOMPARE(run.transport.fetches.size(), 1);
    QCOMPARE(entriesBelow(root()), QStringList());
    // Once ended, it stays so.
    run.session.cancel();
    QCOMPARE(finished.count(), 1);
}

void TestDownloadSession::signedRelease_data()
{
    QTest::addColumn<QStringList>("paths");
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("otherInstalled"); // the listed c.bin is installed as listed
    QTest::addColumn<QString>("reason");      // empty: downloaded
    QTest::addColumn<int>("fileIndex");

    const QStringList a{QStringLiteral("a.bin")};
    QTest::newRow("listed file, the other installed") << a << Script{whole("abcdef")} << true << QString() << -1;
    QTest::newRow("content other than listed")
        << a << Script{whole("abcdeX")} << true << QStringLiteral("文件内容与发布清单不符: a.bin") << 0;
    QTest::newRow("unlisted file") << QStringList{QStringLiteral("b.bin")} << Script{whole("xyz")} << true
                                   << QStringLiteral("文件未列在发布清单中: b.bin") << 0;
    // What was not downloaded must be installed as listed.
    QTest::newRow("listed file neither downloaded nor installed")
        << a << Script{whole("abcdef")} << false << QStringLiteral("已安装的文件与发布清单不符，且未随更新下载: c.bin")
        << 1;
    QTest::newRow("nothing to download, a listed file not installed")
        << QStringList() << Script() << true << QStringLiteral("已安装的文件与发布清单不符，且未随更新下载: a.bin")
        << 0;
}

void TestDownloadSession::signedRelease()
{
    QFETCH(QStringList, paths);
    QFETCH(Script, script);
    QFETCH(bool, otherInstalled);
    QFETCH(QString, reason);
    QFETCH(int, fileIndex);

    const WorkFolders folders = downloadFolders(dir->path() + QStringLiteral("/"), QStringLiteral("dl/"));
    ReleaseCheck check;
    QVERIFY2(
        acceptSignedRelease(check, folders, {{QStringLiteral("a.bin"), "abcdef"}, {QStringLiteral("c.bin"), "ccc"}}),
        qPrintable(check.failure()));
    if (otherInstalled)
        writeTree(folders.application, {{QStringLiteral("c.bin"), "ccc"}});

    Run run(script, root(), {0, 0});
    run.session.setReleaseCheck(&check);
    QVERIFY(run.runToEnd(itemsOf(paths)));
    const DownloadOutcome &outcome = run.session.outcome();
    QCOMPARE(outcome.fileIndex, fileIndex);
    QCOMPARE(run.transport.fetches.size(), paths.size());
    if (reason.isEmpty()) {
        QCOMPARE(outcome.status, DownloadOutcome::Downloaded);
        QCOMPARE(readFile(root() + QStringLiteral("a.bin")), QByteArray("abcdef"));
        return;
    }
    QCOMPARE(outcome.status, DownloadOutcome::Refused);
    QCOMPARE(outcome.failure, check.failure());
    QVERIFY2(outcome.failure.endsWith(reason), qPrintable(outcome.failure));
    for (const QString &path : qAsConst(paths))
        QVERIFY(!QFileInfo::exists(ReceivedFile::partPathOf(root() + path)));
}

QTEST_GUILESS_MAIN(TestDownloadSession)
#include "tst_downloadsession.moc"
