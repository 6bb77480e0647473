// The windows of a run as a user meets them, driven in process through the run sequence: whatever ends the
// download (a failure, a cancel answered either way, a cancel confirmed as the download ends, a window closed
// during it, a backup or replacement that fails after it, a missing helper), the window that shows the
// outcome can be closed (off screen, a console run closes it by itself), the run then ends with exit code 0 in
// window mode and with the outcome's code in console mode, and a failed or cancelled download changes nothing.
#include "control/controler.h"

#include "control/runsequence.h"
#include "http/widget.h"
#include "support/installation.h"
#include "support/md5hex.h"
#include "support/messageboxanswerer.h"
#include "support/scriptedhttpserver.h"
#include "support/scriptedtcppeer.h"
#include "support/testappfolder.h"
#include "support/updateserverprocess.h"
#include "support/userrun.h"
#include "tcp/updatewidget.h"
#include "ui/resources.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// Returns the first visible top-level window of the wanted type, or null. The callers take null as
// "not shown yet" and try again or fail. qobject_cast needs Q_OBJECT in the Window class. It suits
// the HTTP window; with two visible windows of one type, the order of topLevelWidgets would decide
// which comes back.
template <typename Window> Window *visibleWindow()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        auto *typed = qobject_cast<Window *>(window);
        if (typed && typed->isVisible())
            return typed;
    }
    return nullptr;
}

// The TCP window that shows the download: the controller's own keeps its first status line.
UpdateWidget *visibleDriverWindow()
{
    // Both TCP windows have the same class, so the status text is what tells them apart. The
    // download's window is not found either while it still shows its first text, so null also
    // covers a download that has not begun to report. Each UpdateWidget must have a child named
    // label_status, as the lookup is dereferenced unchecked.
    for (QWidget *window : QApplication::topLevelWidgets()) {
        auto *tcpWindow = qobject_cast<UpdateWidget *>(window);
        if (!tcpWindow || !tcpWindow->isVisible())
            continue;
        if (tcpWindow->findChild<QLabel *>(QStringLiteral("label_status"))->text() != QStringLiteral("准备就绪"))
            return tcpWindow;
    }
    return nullptr;
}

// Works for the HTTP and the TCP window alike because both name this button the same in their
// forms. Renaming it in one of them makes this return null, and the click that follows fails.
QPushButton *buttonOf(QWidget *window)
{
    return window->findChild<QPushButton *>(QStringLiteral("pushButton_cancel"));
}

// The data tables carry these values as int, a type that QTest columns know without registration,
// and the tests cast them back before calling closeWindow.
enum class Close { Escape, Button, CloseCall };

// Escape and the button go through the widget's event handling as real input would, while
// CloseCall asks the window to close directly. Each call is synchronous: what the window does in
// its handler has happened when this returns, including a question box it opens and waits for.
void closeWindow(QWidget *window, Close how)
{
    switch (how) {
    case Close::Escape:
        QTest::keyClick(window, Qt::Key_Escape);
        break;
    case Close::Button:
        QTest::mouseClick(buttonOf(window), Qt::LeftButton);
        break;
    case Close::CloseCall:
        window->close();
        break;
    }
}

// Off screen a console run closes its windows by itself after a failure, before the user may have closed them.
UserActs actsIn(const QString &mode)
{
    return mode.isEmpty() ? UserActs::Always : UserActs::MaybeNot;
}

// Window mode ends with the event loop's 0; console mode tells what became of the update.
int exitCodeOf(const QString &mode, const QString &fault)
{
    // The mode is tested first, so in window mode the fault makes no difference. In console mode
    // "backup" gives ExitNotApplied, as the download was complete by then, whereas "missing",
    // "confirm", "refuse" and "escapebox" fall through to ExitDownloadFailed.
    if (mode.isEmpty())
        return 0;
    static const QStringList notApplied{QStringLiteral("backup"), QStringLiteral("confirmAtEnd"),
                                        QStringLiteral("nohelper"), QStringLiteral("replace")};
    return notApplied.contains(fault) ? int(ExitNotApplied) : int(ExitDownloadFailed);
}

} // namespace

// The run sequence runs inside the test's own process, which is why its windows can be found
// through QApplication and clicked. Most tests set up a folder and a scripted server, then pass a
// small user function to runSequenceAsUser and compare the exit code and the files left behind.
class TestWindowDeadEnds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void httpWindowClosesWhateverEndedTheDownload_data();
    void httpWindowClosesWhateverEndedTheDownload();
    void httpWindowDestroyedWhileItsBoxIsOpen();
    void tcpWindowsCloseAfterTheDownload_data();
    void tcpWindowsCloseAfterTheDownload();
    void tcpCancelOrCloseDuringTheDownload_data();
    void tcpCancelOrCloseDuringTheDownload();
};

void TestWindowDeadEnds::initTestCase()
{
    initResources();
}

// QTest calls this after each data row, also after a row that failed, so that the files and
// settings of one row do not reach the next.
void TestWindowDeadEnds::cleanup()
{
    OwnAppFolder::clean();
}

// Crosses both modes with eight endings, which makes 16 rows. The fault column steers the server's
// answers, the state of the folder and what the user does, so a new fault name must also be
// considered in exitCodeOf.
void TestWindowDeadEnds::httpWindowClosesWhateverEndedTheDownload_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("close");

    const QStringList modes{QString(), QStringLiteral("console")};
    for (const QString &mode : modes) {
        const QByteArray m = mode.isEmpty() ? "window" : "console";
        QTest::newRow(m + ", missing file, Escape") << mode << "missing" << int(Close::Escape);
        QTest::newRow(m + ", missing file, close") << mode << "missing" << int(Close::CloseCall);
        QTest::newRow(m + ", cancel confirmed, Escape") << mode << "confirm" << int(Close::Escape);
        QTest::newRow(m + ", cancel refused, Escape during the transfer") << mode << "refuse" << int(Close::Escape);
        QTest::newRow(m + ", cancel box escaped, close during the transfer")
            << mode << "escapebox" << int(Close::CloseCall);
        QTest::newRow(m + ", cancel confirmed as the download ends, backup fails, Escape")
            << mode << "confirmAtEnd" << int(Close::Escape);
        QTest::newRow(m + ", backup fails, Escape") << mode << "backup" << int(Close::Escape);
        QTest::newRow(m + ", new update.exe without helper, Escape") << mode << "nohelper" << int(Close::Escape);
    }
}

void TestWindowDeadEnds::httpWindowClosesWhateverEndedTheDownload()
{
    QFETCH(QString, mode);
    QFETCH(QString, fault);
    QFETCH(int, close);

    const QString app = OwnAppFolder::path();
    QVERIFY(writeFile(app + "lib/core.dll", "core 1.0.0"));
    QVERIFY(writeFile(app + "update/update.ini", "[Version]\nVersion=1\nFolder=v1\n"));

    const QByteArray body(200000, 'n');
    QMap<QString, QByteArray> files{{QStringLiteral("/lib/core.dll"), body}};
    // The manifest then lists update.exe besides lib/core.dll. The settings name an update-helper
    // that this test does not put in the folder, so the new update.exe cannot be handed over.
    if (fault == QLatin1String("nohelper"))
        files.insert(QStringLiteral("/update.exe"), "new tool");
    // These four faults need a transfer that is still open when the cancel button is pressed. The
    // others let the server answer completely, so that the download ends without the user.
    const bool stalls = fault == QLatin1String("confirm") || fault == QLatin1String("refuse") ||
                        fault == QLatin1String("escapebox") || fault == QLatin1String("confirmAtEnd");
    // After a refused or escaped question the user closes the window while the transfer still hangs.
    const bool closesDuringTransfer = fault == QLatin1String("refuse") || fault == QLatin1String("escapebox");
    ScriptedHttpServer server;
    QVERIFY(server.isListening());
    QByteArray manifest;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        // Each manifest line is the MD5 in hex, a tab, the path and a newline. A missing file is
        // still listed here but gets no response below, so the update asks for something the
        // server does not have.
        manifest += md5Hex(it.value()).toLatin1() + '\t' + it.key().toUtf8() + '\n';
        if (fault == QLatin1String("missing"))
            continue;
        const ScriptedHttpServer::Kind kind =
            stalls ? ScriptedHttpServer::Kind::Stall : ScriptedHttpServer::Kind::Complete;
        // The served update.ini names the folder v2, so lib/core.dll is fetched as
        // /v2/lib/core.dll. The test waits for exactly that path further down.
        server.setResponse(QStringLiteral("/v2") + it.key(), it.value(), kind, stalls ? 1000 : 0);
    }
    server.setResponse(QStringLiteral("/update.ini"), "[Version]\nVersion=2\nFolder=v2\n");
    server.setResponse(QStringLiteral("/v2/md5.txt"), manifest);
    OwnAppFolder::writeSystemCfg({{"Update/URL", server.baseUrl()},
                                  {"Update/HttpEnable", "true"},
                                  {"Update/HostExe", "host.exe"},
                                  {"Update/UpdateHelperExe", "update-helper"},
                                  {"Server/UpdateServer", ""},
                                  {"Paths/Temp", "UpdateTmp/"},
                                  {"Paths/Backup", "Backup/"}});
    // A cancel confirmed after the end of the download comes too late to stop it, so confirmAtEnd
    // uses the failing backup too: the run still ends in a visible failure and leaves lib/core.dll
    // old. The file has to be removed first, because mkpath cannot create a folder where a file
    // stands.
    if (fault == QLatin1String("backup") || fault == QLatin1String("confirmAtEnd")) {
        // A folder where the version file should be: its backup cannot be made.
        QVERIFY(QFile::remove(app + "update/update.ini"));
        QVERIFY(QDir().mkpath(app + "update/update.ini"));
    }

    // Kept outside the function because it is called again and again: the box is answered in one
    // call, and a later one looks at whether that has happened.
    std::unique_ptr<MessageBoxAnswerer> answerer;
    bool asked = false;
    // Stands for the user and is called repeatedly while the run goes on. False means that there
    // is nothing to do yet or that more is to come; true means that the user has closed the window
    // and is done.
    const auto user = [&]() -> bool {
        Widget *window = visibleWindow<Widget>();
        if (!window)
            return false;
        // Waits until the server has seen the request for the file itself. A click while the
        // version file or the manifest is being fetched would test another moment of the run. The
        // asked flag is set before the click, so the question comes up once.
        if (stalls && !asked && window->isUpdating() && server.requestedPaths().contains("/v2/lib/core.dll")) {
            asked = true;
            const QString answer = fault == QLatin1String("refuse")      ? QStringLiteral("取消")
                                   : fault == QLatin1String("escapebox") ? QString()
                                                                         : QStringLiteral("确认");
            answerer = std::make_unique<MessageBoxAnswerer>(answer);
            if (fault == QLatin1String("confirmAtEnd")) {
                // Runs while the question is open: it lets the stalled transfer finish and waits
                // until the window no longer updates, and only then is the box confirmed. The
                // window is captured by value because it is a local of this call. A timeout leaves
                // only this small function, but QTest still records the failure.
                answerer->beforeAnswer = [&server, window] {
                    server.release();
                    QTRY_VERIFY_WITH_TIMEOUT(!window->isUpdating(), 5000);
                };
            }
            QTest::mouseClick(buttonOf(window), Qt::LeftButton);
            return false;
        }
        // An outcome seen before the question is answered is not the one the row is about, so the
        // user keeps waiting.
        if (stalls && (!answerer || !answerer->answered()))
            return false;
        // For refuse and escapebox the transfer goes on after the question, so the window is
        // closed while isUpdating still holds. In the other rows the user waits for the outcome.
        if (window->isUpdating() && !closesDuringTransfer)
            return false;
        closeWindow(window, static_cast<Close>(close));
        return true;
    };

    QStringList arguments{QStringLiteral("update.exe")};
    if (!mode.isEmpty())
        arguments << mode;
    QCOMPARE(runSequenceAsUser(arguments, user, actsIn(mode)), exitCodeOf(mode, fault));
    // Holds for each row, also for nohelper: there both files arrive complete, yet neither the
    // library is replaced nor the new update.exe put in place.
    QCOMPARE(readFile(app + "lib/core.dll"), QByteArray("core 1.0.0"));
    QVERIFY(!QFileInfo::exists(app + "update.exe"));
}

// The controller goes while the cancel question is open (the process is ending): the box goes with the
// window and nothing touches the window afterwards.
void TestWindowDeadEnds::httpWindowDestroyedWhileItsBoxIsOpen()
{
    const QString app = OwnAppFolder::path();
    QVERIFY(writeFile(app + "lib/core.dll", "core 1.0.0"));
    QVERIFY(writeFile(app + "update/update.ini", "[Version]\nVersion=1\nFolder=v1\n"));
    const QByteArray body(200000, 'n');
    ScriptedHttpServer server;
    QVERIFY(server.isListening());
    server.setResponse(QStringLiteral("/update.ini"), "[Version]\nVersion=2\nFolder=v2\n");
    server.setResponse(QStringLiteral("/v2/md5.txt"), md5Hex(body).toLatin1() + "\t/lib/core.dll\n");
    server.setResponse(QStringLiteral("/v2/lib/core.dll"), body, ScriptedHttpServer::Kind::Stall, 1000);
    OwnAppFolder::writeSystemCfg({{"Update/URL", server.baseUrl()},
                                  {"Update/HttpEnable", "true"},
                                  {"Server/UpdateServer", ""},
                                  {"Paths/Temp", "UpdateTmp/"},
                                  {"Paths/Backup", "Backup/"}});

    // Drives the controller directly instead of through the run sequence, because the test must
    // own it to destroy it at a chosen moment. A unique_ptr allows that from inside the answerer.
    auto controler = std::make_unique<CControler>();
    QVERIFY(controler->init());
    controler->parseArguments({QStringLiteral("update.exe")});
    controler->startUpdate();
    Widget *window = visibleWindow<Widget>();
    QVERIFY(window);
    // The stalled file keeps the window updating, which is what makes the cancel button ask a
    // question. Clicking before this request could find the run in an earlier step.
    QTRY_VERIFY2_WITH_TIMEOUT(server.requestedPaths().contains("/v2/lib/core.dll"),
                              qPrintable(server.requestedPaths().join(' ')), 5000);
    // The answerer has to exist before the click, since the click does not return until the
    // question is over. The controller is destroyed inside that click, so the window pointer
    // dangles afterwards and the checks below use only the box, the controller pointer and the
    // application.
    MessageBoxAnswerer box(QStringLiteral("确认"));
    box.beforeAnswer = [&] { controler.reset(); };
    QTest::mouseClick(buttonOf(window), Qt::LeftButton);
    QVERIFY(box.answered());
    QVERIFY(!controler);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(readFile(app + "lib/core.dll"), QByteArray("core 1.0.0"));
}

// Four rows for each mode, eight in all, with faults that strike after a complete download. That
// is why each console row expects ExitNotApplied.
void TestWindowDeadEnds::tcpWindowsCloseAfterTheDownload_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("close");

    const QStringList modes{QString(), QStringLiteral("console")};
    for (const QString &mode : modes) {
        const QByteArray m = mode.isEmpty() ? "window" : "console";
        QTest::newRow(m + ", backup fails, button") << mode << "backup" << int(Close::Button);
        QTest::newRow(m + ", backup fails, Escape") << mode << "backup" << int(Close::Escape);
        QTest::newRow(m + ", new update.exe without helper, button") << mode << "nohelper" << int(Close::Button);
        QTest::newRow(m + ", replace fails, Escape") << mode << "replace" << int(Close::Escape);
    }
}

void TestWindowDeadEnds::tcpWindowsCloseAfterTheDownload()
{
    QFETCH(QString, mode);
    QFETCH(QString, fault);
    QFETCH(int, close);

    // Appending to each installed file gives it new content, so no file of the release matches its
    // installed copy and the whole set has to be downloaded.
    FileSet latest = installedFiles();
    for (auto it = latest.begin(); it != latest.end(); ++it)
        it.value() += " 2.0.0";
    if (fault == QLatin1String("nohelper"))
        latest[QStringLiteral("update.exe")] = "new tool";
    const TcpReleases releases(QStringLiteral("2.0.0"), latest);
    // Declared after the releases and so destroyed before them: the server process ends while the
    // folder it serves still exists.
    UpdateServerProcess server;
    QVERIFY(server.start({releases.path()}));

    const QString app = OwnAppFolder::path();
    const FileSet installed = installedFiles();
    for (auto it = installed.constBegin(); it != installed.constEnd(); ++it)
        QVERIFY(writeFile(app + it.key(), it.value()));
    OwnAppFolder::writeSystemCfg({{"Update/HostExe", "host.exe"},
                                  {"Update/UpdateHelperExe", "update-helper"},
                                  {"Update/HttpEnable", "false"},
                                  {"Server/UpdateServer", "127.0.0.1"},
                                  {"Server/UpdatePort", QString::number(server.port())},
                                  {"General/Version", "1.0.0"},
                                  {"Paths/Temp", "UpdateTmp/"},
                                  {"Paths/Backup", "Backup/"}});
    // The result of remove is not checked because the installed set need not contain this file. If
    // a file did stay in the way, mkpath would fail and the check below would stop the row.
    if (fault == QLatin1String("backup")) {
        QFile::remove(app + "update/update.ini");
        QVERIFY(QDir().mkpath(app + "update/update.ini"));
    }
    // The file inside keeps the folder from being empty, so it cannot simply be removed as an
    // empty folder to make room for the downloaded readme.txt.
    if (fault == QLatin1String("replace")) {
        // A folder where a downloaded file must go: the copy over the installation fails.
        QVERIFY(QFile::remove(app + "readme.txt"));
        QVERIFY(writeFile(app + "readme.txt/inside", "inside"));
    }

    // Acts only once the phase has ended, so closing the window here never counts as a cancel and
    // brings up no question about the download.
    const auto user = [&]() -> bool {
        UpdateWidget *window = visibleDriverWindow();
        if (!window || !window->isPhaseEnded())
            return false;
        closeWindow(window, static_cast<Close>(close));
        return true;
    };
    QStringList arguments{QStringLiteral("update.exe")};
    if (!mode.isEmpty())
        arguments << mode;
    QCOMPARE(runSequenceAsUser(arguments, user, actsIn(mode)), exitCodeOf(mode, fault));
}

void TestWindowDeadEnds::tcpCancelOrCloseDuringTheDownload_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("user");

    const QStringList modes{QString(), QStringLiteral("console")};
    for (const QString &mode : modes) {
        const QByteArray m = mode.isEmpty() ? "window" : "console";
        QTest::newRow(m + ", cancel refused, then confirmed") << mode << "refuse";
        QTest::newRow(m + ", cancel box escaped, then confirmed") << mode << "escapebox";
        QTest::newRow(m + ", cancel confirmed in the controller's window") << mode << "controller";
        QTest::newRow(m + ", cancel confirmed as the last file arrives") << mode << "confirmAtEnd";
        QTest::newRow(m + ", driver's window closed during the transfer") << mode << "closeDriver";
        QTest::newRow(m + ", controller's window closed during the transfer") << mode << "closeController";
    }
}

// A file request that the peer leaves unanswered holds the download until the user acts.
void TestWindowDeadEnds::tcpCancelOrCloseDuringTheDownload()
{
    QFETCH(QString, mode);
    QFETCH(QString, user);

    // One reply is queued, for the version request. The file request that follows gets none, so
    // the transfer hangs without any timing in the test.
    ScriptedTcpPeer server;
    QVERIFY(server.listen());
    const FileItem file{QStringLiteral("bin"), QStringLiteral("core.dll")};
    server.queueReply(serverPacket(CmdVersionReply, makeVersionReply(true, QStringLiteral("2.0.0"), 1, {file})));
    OwnAppFolder::writeSystemCfg({{"Update/HostExe", "host.exe"},
                                  {"Update/HttpEnable", "false"},
                                  {"Server/UpdateServer", "127.0.0.1"},
                                  {"Server/UpdatePort", QString::number(server.port())},
                                  {"General/Version", "1.0.0"},
                                  {"Paths/Temp", "UpdateTmp/"},
                                  {"Paths/Backup", "Backup/"}});
    const QString app = OwnAppFolder::path();
    QVERIFY(writeFile(app + "bin/core.dll", "core 1.0.0"));
    const QByteArray newCore = "core 2.0.0";

    UpdateWidget *controlerWindow = nullptr;
    std::unique_ptr<MessageBoxAnswerer> answerer;
    int questions = 0;
    bool fileArrived = false;
    const auto act = [&]() -> bool {
        UpdateWidget *window = visibleDriverWindow();
        if (!window)
            return false;
        // Looked at before anything else, so that after a confirmed cancel the next call closes
        // the outcome instead of asking again.
        if (window->isPhaseEnded()) {
            // The outcome is shown: the user closes it.
            closeWindow(window, Close::Button);
            return true;
        }
        // The first request asks for the version and the second for the file, so two requests mean
        // that the transfer is hanging. While a box waits for its answer nothing else is done,
        // which also keeps the answerer from being replaced too early.
        if (server.requests().size() < 2 || (answerer && !answerer->answered()))
            return false;
        if (user == QLatin1String("closeDriver")) {
            window->close();
            return true;
        }
        if (user == QLatin1String("closeController")) {
            // The controller's window is the other visible UpdateWidget, the one that
            // visibleDriverWindow passed over. If it is not there yet, the user tries again at the
            // next call.
            for (QWidget *top : QApplication::topLevelWidgets()) {
                auto *tcpWindow = qobject_cast<UpdateWidget *>(top);
                if (tcpWindow && tcpWindow != window && tcpWindow->isVisible())
                    controlerWindow = tcpWindow;
            }
            if (!controlerWindow)
                return false;
            controlerWindow->close();
            return true;
        }
        // Refuse and escapebox ask twice, the others once. With refuse the count goes from 0 to 1
        // with the answer 取消, then to 2 with 确认, and from then on this line waits for the end of
        // the phase.
        if (questions == 2 || (questions == 1 && user != QLatin1String("refuse") && user != QLatin1String("escapebox")))
            return false;
        ++questions;
        const bool last = questions == 2 || (user != QLatin1String("refuse") && user != QLatin1String("escapebox"));
        answerer = std::make_unique<MessageBoxAnswerer>(
            last ? QStringLiteral("确认") : (user == QLatin1String("refuse") ? QStringLiteral("取消") : QString()));
        if (user == QLatin1String("confirmAtEnd")) {
            // The missing file is sent while the question is open, and the answer waits until the
            // window reports it as downloaded. If that takes over 5 seconds, only this function is
            // left and fileArrived stays false, which the check after the run turns into a failure
            // of the row.
            answerer->beforeAnswer = [&] {
                server.sendNow(fileDataPacket(file.filePath, file.fileName, newCore.size(), newCore, true));
                const QLabel *status = window->findChild<QLabel *>(QStringLiteral("label_status"));
                QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QStringLiteral("文件下载完成")), 5000);
                fileArrived = true;
            };
        }
        QWidget *target = window;
        if (user == QLatin1String("controller")) {
            for (QWidget *top : QApplication::topLevelWidgets()) {
                auto *tcpWindow = qobject_cast<UpdateWidget *>(top);
                if (tcpWindow && tcpWindow != window && tcpWindow->isVisible())
                    target = tcpWindow;
            }
        }
        QTest::mouseClick(buttonOf(target), Qt::LeftButton);
        return false;
    };

    QStringList arguments{QStringLiteral("update.exe")};
    if (!mode.isEmpty())
        arguments << mode;
    QElapsedTimer clock;
    clock.start();
    const int exitCode = runSequenceAsUser(arguments, act, actsIn(mode));
    // The console code is the same for confirmAtEnd: unlike in the HTTP test, a cancel confirmed
    // after the last file arrived still counts as a download that did not succeed.
    QCOMPARE(exitCode, mode.isEmpty() ? 0 : int(ExitDownloadFailed));
    // The peer never answers the file request, so a run that waited for it instead of following
    // the user would show up here as a long one.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    if (user == QLatin1String("confirmAtEnd"))
        QVERIFY(fileArrived);
    // A confirmed cancel, or a closed window, applies nothing.
    QCOMPARE(readFile(app + "bin/core.dll"), QByteArray("core 1.0.0"));
    // Without a Backup folder the apply did not even start, which is more than the unchanged
    // library alone would show.
    QVERIFY(!QFileInfo::exists(app + "Backup"));
}

// The tests need widgets, so the main function creates a QApplication. The moc file is included
// below because the class with Q_OBJECT is declared in this source file.
QTEST_MAIN(TestWindowDeadEnds)
#include "tst_windowdeadends.moc"
