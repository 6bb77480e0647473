// The TCP progress window: form, colours, bars, size texts, the cancel question and closing after the download.
#include "tcp/updatewidget.h"

#include "support/messageboxanswerer.h"
#include "ui/resources.h"

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Each test builds a fresh UpdateWidget, drives it through its public calls or simulated clicks
// and keys, and reads the outcome from the child widgets that Form looks up by object name. Status
// colours are compared as exact style sheet strings, so these constants must match the widget's
// text to the last character. Tests with a _data partner run once per row of its table. Where a
// click opens the cancel question, a MessageBoxAnswerer has to exist before the click, because the
// click returns only after the box is gone. Signal spies are likewise set up before the action
// they count.
const QString Grey = QStringLiteral("color: #666;");
const QString Blue = QStringLiteral("color: #2196F3;");
const QString Red = QStringLiteral("color: #f44336;");
const QString Green = QStringLiteral("color: #4CAF50;");

// Borrowed pointers to the children of one window. The window owns them, so a Form must not be
// used after its UpdateWidget is gone; the tests declare it after the window for that reason.
struct Form
{
    // findChild matches both type and object name and gives null when either differs, so renaming
    // a child in the form breaks the lookup here.
    explicit Form(UpdateWidget &w)
        : title(w.findChild<QLabel *>(QStringLiteral("label_title"))),
          status(w.findChild<QLabel *>(QStringLiteral("label_status"))),
          file(w.findChild<QLabel *>(QStringLiteral("label_updatefile"))),
          icon(w.findChild<QLabel *>(QStringLiteral("label_icon"))),
          mainBar(w.findChild<QProgressBar *>(QStringLiteral("progressBar_main"))),
          fileBar(w.findChild<QProgressBar *>(QStringLiteral("progressBar_updatefile"))),
          button(w.findChild<QPushButton *>(QStringLiteral("pushButton_cancel")))
    {
    }
    // True when every lookup succeeded. initialWindow checks it, so a renamed child is reported
    // there by a plain failure.
    bool complete() const { return title && status && file && icon && mainBar && fileBar && button; }

    QLabel *title;
    QLabel *status;
    QLabel *file;
    QLabel *icon;
    QProgressBar *mainBar;
    QProgressBar *fileBar;
    QPushButton *button;
};

// Shows the window and waits until it is active, so that keys reach it as they would from a user.
void showActive(UpdateWidget &w)
{
    showAndActivate(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
}

void pressEscape(UpdateWidget &w)
{
    // keyClick delivers to the widget it is given, so the key goes to the child that has the
    // focus, as a real key press would. With no focused child the window itself gets it.
    QWidget *target = w.focusWidget() ? w.focusWidget() : &w;
    QTest::keyClick(target, Qt::Key_Escape);
}

} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot named like a test plus
// _data is not a test itself but fills that test's table.
class TestUpdateWidget : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void initialWindow();
    void styleSheets();
    void layoutOrder();
    void showProgress_data();
    void showProgress();
    void showFileProgress_data();
    void showFileProgress();
    void statusColours();
    void successThenStatus();
    void resetProgress();
    void pacedRefresh_data();
    void pacedRefresh();
    void formatSize_data();
    void formatSize();
    void backgroundPicture();
    void cancelQuestion_data();
    void cancelQuestion();
    void cancelAskedOnce();
    void cancelAnsweredAfterPhaseEnded();
    void closing_data();
    void closing();
    void phaseRestarted();
};

void TestUpdateWidget::initTestCase()
{
    // Runs once before all tests; backgroundPicture later reads its picture from the resource
    // path.
    initResources();
}

void TestUpdateWidget::initialWindow()
{
    UpdateWidget w;
    Form f(w);
    QVERIFY(f.complete());
    QCOMPARE(w.objectName(), QStringLiteral("TCPWidget"));
    QCOMPARE(w.windowTitle(), QStringLiteral("TCP升级"));
    QVERIFY(w.windowFlags() & Qt::FramelessWindowHint);
    // Constructing the window must not show it; that is left to the caller.
    QVERIFY(!w.isVisible());
    QCOMPARE(w.size(), QSize(684, 539));
    // Minimum and maximum equal to the size pin the window, so the user cannot resize it.
    QCOMPARE(w.minimumSize(), QSize(684, 539));
    QCOMPARE(w.maximumSize(), QSize(684, 539));
    QCOMPARE(w.font().pointSize(), 10);

    QCOMPARE(f.title->text(), QStringLiteral("TCP升级进行中..."));
    QCOMPARE(f.title->alignment(), Qt::AlignCenter);
    QCOMPARE(f.file->text(), QStringLiteral("正在下载更新文件"));
    QCOMPARE(f.status->text(), QStringLiteral("准备就绪"));
    QCOMPARE(f.status->styleSheet(), Grey);
    QCOMPARE(f.status->alignment(), Qt::AlignCenter);
    QVERIFY(f.icon->text().isEmpty());
    QCOMPARE(f.button->text(), QStringLiteral("取消"));
    QCOMPARE(f.mainBar->value(), 0);
    QCOMPARE(f.fileBar->value(), 0);
    QCOMPARE(f.mainBar->maximum(), 100);
    QVERIFY(!w.isPhaseEnded());

    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The window is centred with integer division: an available area of 1920 × 1040 gives (618,
    // 250), since 501 / 2 drops the half.
    QCOMPARE(w.pos(), QPoint((area.width() - 684) / 2, (area.height() - 539) / 2));
}

void TestUpdateWidget::styleSheets()
{
    UpdateWidget w;
    Form f(w);
    // The class selector keeps the white background on the window itself; without it the rule
    // would reach the child widgets too.
    QCOMPARE(w.styleSheet(), QStringLiteral("UpdateWidget { background-color: white; }"));
    // The two rules follow each other with no space between the closing brace and the next
    // selector, and the comparison is exact.
    QCOMPARE(f.button->styleSheet(),
             QStringLiteral("QPushButton { padding: 8px 16px; background-color: #f44336; color: white; border: none; "
                            "border-radius: 4px; }QPushButton:hover { background-color: #d32f2f; }"));
    QCOMPARE(f.mainBar->styleSheet(), QStringLiteral("QProgressBar { text-align: center; }"));
    QCOMPARE(f.fileBar->styleSheet(), QStringLiteral("QProgressBar { text-align: center; }"));
    QCOMPARE(f.title->styleSheet(), QStringLiteral("font-size: 16px; font-weight: bold; color: #333;"));
    QCOMPARE(f.file->styleSheet(), QStringLiteral("color: #666; font-size: 12px;"));
}

void TestUpdateWidget::layoutOrder()
{
    UpdateWidget w;
    auto *grid = w.findChild<QGridLayout *>(QStringLiteral("gridLayout"));
    QVERIFY(grid);
    QCOMPARE(w.layout(), grid);
    auto *outer = w.findChild<QVBoxLayout *>(QStringLiteral("verticalLayout_2"));
    QVERIFY(outer);
    QCOMPARE(grid->itemAtPosition(0, 0)->layout(), outer);
    // Top to bottom: the icon row, an expanding spacer that takes up spare height, and the block
    // with the texts and bars.
    QCOMPARE(outer->count(), 3);
    auto *top = w.findChild<QHBoxLayout *>(QStringLiteral("horizontalLayout_2"));
    QCOMPARE(outer->itemAt(0)->layout(), top);
    QVERIFY(outer->itemAt(1)->spacerItem());
    QCOMPARE(outer->itemAt(1)->spacerItem()->sizeHint(), QSize(20, 128));
    QCOMPARE(outer->itemAt(1)->spacerItem()->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(top->count(), 3);
    QCOMPARE(top->itemAt(1)->widget()->objectName(), QStringLiteral("label_icon"));
    // Index 1 is the icon label, which sits between two other items of the row.
    QCOMPARE(top->stretch(1), 1);
    QCOMPARE(top->itemAt(0)->spacerItem()->sizeHint(), QSize(40, 20));

    auto *inner = w.findChild<QVBoxLayout *>(QStringLiteral("verticalLayout"));
    QCOMPARE(outer->itemAt(2)->layout(), inner);
    const QStringList names{QStringLiteral("label_title"), QStringLiteral("progressBar_main"),
                            QStringLiteral("label_updatefile"), QStringLiteral("progressBar_updatefile"),
                            QStringLiteral("label_status")};
    // Five widgets plus the nested button row make six items; the row is the last one and is
    // checked after the loop.
    QCOMPARE(inner->count(), names.size() + 1);
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(inner->itemAt(i)->widget()->objectName(), names.at(i));
    auto *bottom = w.findChild<QHBoxLayout *>(QStringLiteral("horizontalLayout"));
    QCOMPARE(inner->itemAt(names.size())->layout(), bottom);
    // The spacer comes before the button and so holds it towards the right edge.
    QCOMPARE(bottom->itemAt(0)->spacerItem()->sizeHint(), QSize(436, 26));
    QCOMPARE(bottom->itemAt(1)->widget()->objectName(), QStringLiteral("pushButton_cancel"));
}

void TestUpdateWidget::showProgress_data()
{
    QTest::addColumn<int>("percent");
    QTest::addColumn<int>("bar");
    // The bar starts at 40.
    QTest::newRow("in range") << 75 << 75;
    QTest::newRow("zero") << 0 << 0;
    // Both ends of the range 0 to 100 are accepted.
    QTest::newRow("hundred") << 100 << 100;
    // A percentage out of range is not clamped: the bar keeps its 40, while the text and colour
    // still change.
    QTest::newRow("101 leaves the bar") << 101 << 40;
    QTest::newRow("-1 leaves the bar") << -1 << 40;
}

void TestUpdateWidget::showProgress()
{
    QFETCH(int, percent);
    QFETCH(int, bar);
    UpdateWidget w;
    Form f(w);
    w.showProgress(QStringLiteral("first"), 40);
    // Turns the status red first, so that the blue found below must come from the next call.
    w.showError(QStringLiteral("red before"));
    // The text is shown as given and the bar follows the number alone: the text says 33% even in
    // the row that passes 75.
    w.showProgress(QStringLiteral("总体进度: 1/3 (33%)"), percent);
    QCOMPARE(f.mainBar->value(), bar);
    QCOMPARE(f.status->text(), QStringLiteral("总体进度: 1/3 (33%)"));
    QCOMPARE(f.status->styleSheet(), Blue);
}

void TestUpdateWidget::showFileProgress_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("fileLine");
    // A total of zero must give 0 percent and not a division by zero.
    QTest::newRow("total 0") << qint64(0) << qint64(0) << 0 << QStringLiteral("下载: a.dll (0 B/0 B)");
    // A negative total also counts as 0 percent, yet both sizes are printed as they came.
    QTest::newRow("negative total") << qint64(10) << qint64(-1) << 0 << QStringLiteral("下载: a.dll (10 B/-1 B)");
    // 512 × 100 / 2048 = 25, and each size picks its own unit.
    QTest::newRow("512 of 2048") << qint64(512) << qint64(2048) << 25 << QStringLiteral("下载: a.dll (512 B/2.00 KB)");
    QTest::newRow("whole") << qint64(2048) << qint64(2048) << 100 << QStringLiteral("下载: a.dll (2.00 KB/2.00 KB)");
    // 64-bit product: 3 GiB × 100 does not fit 32 bits.
    QTest::newRow("3 of 4 GiB") << qint64(3) * 1073741824 << qint64(4) * 1073741824 << 75
                                << QStringLiteral("下载: a.dll (3.00 GB/4.00 GB)");
}

void TestUpdateWidget::showFileProgress()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(int, percent);
    QFETCH(QString, fileLine);
    UpdateWidget w;
    Form f(w);
    // Puts the main bar at 60, so that the rows expecting 0 prove the bar was really set.
    w.showProgress(QString(), 60);
    w.showFileProgress(QStringLiteral("a.dll"), received, total);
    // File progress moves both bars to the percentage of the current file.
    QCOMPARE(f.mainBar->value(), percent);
    QCOMPARE(f.fileBar->value(), percent);
    QCOMPARE(f.file->text(), fileLine);
    QCOMPARE(f.status->text(), QStringLiteral("下载进度: %1%").arg(percent));
    QCOMPARE(f.status->styleSheet(), Blue);
}

void TestUpdateWidget::statusColours()
{
    UpdateWidget w;
    Form f(w);
    w.showError(QStringLiteral("文件下载失败: a.dll - x"));
    QCOMPARE(f.status->text(), QStringLiteral("文件下载失败: a.dll - x"));
    QCOMPARE(f.status->styleSheet(), Red);
    // A plain status after an error must clear the red.
    w.showStatus(QStringLiteral("开始TCP更新..."));
    QCOMPARE(f.status->text(), QStringLiteral("开始TCP更新..."));
    QCOMPARE(f.status->styleSheet(), Blue);
    w.showSuccess();
    QCOMPARE(f.status->text(), QStringLiteral("升级成功"));
    QCOMPARE(f.status->styleSheet(), Green);
}

void TestUpdateWidget::successThenStatus()
{
    UpdateWidget w;
    Form f(w);
    // Starts below 100 to show that success fills the bar, and that the status after it leaves the
    // bar alone.
    w.showProgress(QString(), 66);
    w.showSuccess();
    QCOMPARE(f.mainBar->value(), 100);
    w.showStatus(QStringLiteral("所有文件下载完成！"));
    QCOMPARE(f.mainBar->value(), 100);
    QCOMPARE(f.status->text(), QStringLiteral("所有文件下载完成！"));
    QCOMPARE(f.status->styleSheet(), Blue);
}

void TestUpdateWidget::resetProgress()
{
    UpdateWidget w;
    Form f(w);
    // 5 of 10 puts both bars at 50 and changes the file line, so every value checked below has to
    // be put back.
    w.showFileProgress(QStringLiteral("a.dll"), 5, 10);
    w.showError(QStringLiteral("x"));
    w.resetProgress();
    QCOMPARE(f.mainBar->value(), 0);
    QCOMPARE(f.fileBar->value(), 0);
    QCOMPARE(f.file->text(), QStringLiteral("正在下载更新文件"));
    QCOMPARE(f.status->text(), QStringLiteral("准备就绪"));
    QCOMPARE(f.status->styleSheet(), Grey);
}

void TestUpdateWidget::pacedRefresh_data()
{
    QTest::addColumn<QString>("last");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("style");
    QTest::addColumn<int>("mainBar");
    // True when the last call must be visible as soon as it returns, false when it has to wait for
    // the interval.
    QTest::addColumn<bool>("atOnce");
    // What the window shows after a first progress call and a quick second one, and a last call.
    QTest::newRow("progress waits for the interval") << "progress"
                                                     << "c" << Blue << 30 << false;
    // The bar shows 20, not 10: the status call changes only the text, and the value recorded by
    // the second progress call appears with it.
    QTest::newRow("status waits for the interval") << "status"
                                                   << "c" << Blue << 20 << false;
    // 512 of 1024 gives 50, which replaces the recorded 20.
    QTest::newRow("file progress waits for the interval") << "file"
                                                          << "下载进度: 50%" << Blue << 50 << false;
    // Nothing new is recorded here, so the pending second call, text b and bar 20, is what
    // appears.
    QTest::newRow("refreshNow shows what is recorded") << "refreshNow"
                                                       << "b" << Blue << 20 << true;
    // The error brings the pending bar value along: its own text c, but 20 from the call before.
    QTest::newRow("an error shows at once") << "error"
                                            << "c" << Red << 20 << true;
    // Success overrides the pending 20 with 100.
    QTest::newRow("success shows at once") << "success"
                                           << "升级成功" << Green << 100 << true;
}

void TestUpdateWidget::pacedRefresh()
{
    QFETCH(QString, last);
    QFETCH(QString, status);
    QFETCH(QString, style);
    QFETCH(int, mainBar);
    QFETCH(bool, atOnce);

    UpdateWidget w;
    const Form f(w);
    // Milliseconds. The other tests set no interval and read the labels right after each call.
    w.setRefreshInterval(300);
    w.showProgress(QStringLiteral("a"), 10);
    // The first call has nothing to wait for and is shown at once; it also starts the interval.
    QCOMPARE(f.status->text(), QStringLiteral("a"));
    QCOMPARE(f.mainBar->value(), 10);

    // Within the interval a call only records what it shows, but still lets the event loop run.
    bool eventRan = false;
    // A zero timer fires only when events are processed, so the flag proves that the next call did
    // so itself.
    QTimer::singleShot(0, this, [&eventRan] { eventRan = true; });
    w.showProgress(QStringLiteral("b"), 20);
    QVERIFY(eventRan);
    QCOMPARE(f.status->text(), QStringLiteral("a"));
    QCOMPARE(f.mainBar->value(), 10);

    if (last == QLatin1String("progress"))
        w.showProgress(QStringLiteral("c"), 30);
    else if (last == QLatin1String("status"))
        w.showStatus(QStringLiteral("c"));
    else if (last == QLatin1String("file"))
        w.showFileProgress(QStringLiteral("x.dll"), 512, 1024);
    else if (last == QLatin1String("refreshNow"))
        w.refreshNow();
    else if (last == QLatin1String("error"))
        w.showError(QStringLiteral("c"));
    else
        w.showSuccess();

    if (atOnce) {
        // Read without running the event loop in between, so a delayed refresh could not pass.
        QCOMPARE(f.status->text(), status);
    } else {
        // Still the old text, which holds as long as the calls so far took less than the 300 ms.
        QCOMPARE(f.status->text(), QStringLiteral("a"));
        // Keeps events running while it polls, which lets the delayed refresh happen. The style
        // and bar are read afterwards, once that refresh has been seen.
        QTRY_COMPARE(f.status->text(), status);
    }
    QCOMPARE(f.status->styleSheet(), style);
    QCOMPARE(f.mainBar->value(), mainBar);
}

void TestUpdateWidget::formatSize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << QStringLiteral("0 B");
    // Below 1024 the size is a whole number of bytes; from 1024 on it has two decimals.
    QTest::newRow("1023") << qint64(1023) << QStringLiteral("1023 B");
    QTest::newRow("1024") << qint64(1024) << QStringLiteral("1.00 KB");
    QTest::newRow("1536") << qint64(1536) << QStringLiteral("1.50 KB");
    // The unit is chosen before rounding: 1048575 is below 1 MB, and 1023.999 KB rounds to
    // 1024.00.
    QTest::newRow("just below 1 MB") << qint64(1048575) << QStringLiteral("1024.00 KB");
    QTest::newRow("1048576") << qint64(1048576) << QStringLiteral("1.00 MB");
    QTest::newRow("2.5 MB") << qint64(2621440) << QStringLiteral("2.50 MB");
    QTest::newRow("1073741824") << qint64(1073741824) << QStringLiteral("1.00 GB");
    // The factor is made 64-bit before the multiplication, which would overflow an int.
    QTest::newRow("beyond 32 bits") << qint64(5) * 1073741824 << QStringLiteral("5.00 GB");
}

void TestUpdateWidget::formatSize()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    // The leading :: is needed because the test slot of the same name hides the free function.
    QCOMPARE(::formatSize(bytes), text);
}

void TestUpdateWidget::backgroundPicture()
{
    const QImage picture(QStringLiteral(":/res/bk.png"));
    QVERIFY(!picture.isNull());
    UpdateWidget w;
    // grab() renders the window without showing it.
    const QImage shot = w.grab().toImage();
    QCOMPARE(shot.size(), QSize(684, 539));
    // The picture is stretched over the whole window: its corners land on the window's corners.
    QCOMPARE(QColor(shot.pixel(0, 0)), QColor(picture.pixel(0, 0)));
    QCOMPARE(QColor(shot.pixel(683, 538)), QColor(picture.pixel(picture.width() - 1, picture.height() - 1)));
}

void TestUpdateWidget::cancelQuestion_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("confirmed") << QStringLiteral("确认") << true;
    QTest::newRow("kept") << QStringLiteral("取消") << false;
    // The empty answer stands for pressing Escape instead of a button.
    QTest::newRow("escape keeps") << QString() << false;
}

void TestUpdateWidget::cancelQuestion()
{
    QFETCH(QString, answer);
    QFETCH(bool, cancelled);
    UpdateWidget w;
    Form f(w);
    showActive(w);
    QSignalSpy cancel(&w, &UpdateWidget::sigCancelConfirmed);
    QSignalSpy closed(&w, &UpdateWidget::closed);
    MessageBoxAnswerer box(answer);
    QTest::mouseClick(f.button, Qt::LeftButton);
    QVERIFY(box.answered());
    QCOMPARE(box.shown(), cancelQuestionShown());

    QCOMPARE(cancel.count(), cancelled ? 1 : 0);
    // Confirming disables the button, while keeping the download leaves it ready to be asked
    // again.
    QCOMPARE(f.button->isEnabled(), !cancelled);
    // Confirming does not close the window; it only signals the owner, who still has to end the
    // phase.
    QVERIFY(w.isVisible());
    QCOMPARE(closed.count(), 0);
}

void TestUpdateWidget::cancelAskedOnce()
{
    UpdateWidget w;
    Form f(w);
    showActive(w);
    QSignalSpy cancel(&w, &UpdateWidget::sigCancelConfirmed);
    {
        // The inner scope ends this answerer before the second one is created, so that only one is
        // waiting at a time.
        MessageBoxAnswerer box(QStringLiteral("确认"));
        QTest::mouseClick(f.button, Qt::LeftButton);
        QVERIFY(box.answered());
    }
    // While the owner winds the download down, a second click (even on a re-enabled button) asks nothing.
    f.button->setEnabled(true);
    MessageBoxAnswerer second(QStringLiteral("确认"));
    QTest::mouseClick(f.button, Qt::LeftButton);
    // Unanswered means no box appeared, so the refusal does not depend on the button being
    // disabled.
    QVERIFY(!second.answered());
    QCOMPARE(cancel.count(), 1);
}

void TestUpdateWidget::cancelAnsweredAfterPhaseEnded()
{
    UpdateWidget w;
    Form f(w);
    showActive(w);
    QSignalSpy cancel(&w, &UpdateWidget::sigCancelConfirmed);
    QSignalSpy closed(&w, &UpdateWidget::closed);
    MessageBoxAnswerer box(QStringLiteral("确认"));
    // The download ends while the question is open: the late confirmation cancels nothing.
    box.beforeAnswer = [&w] { w.setPhaseEnded(true); };
    QTest::mouseClick(f.button, Qt::LeftButton);
    QVERIFY(box.answered());
    QCOMPARE(cancel.count(), 0);
    QCOMPARE(closed.count(), 0);
    // The button stays usable because it now closes the window, as its new text says.
    QVERIFY(f.button->isEnabled());
    QCOMPARE(f.button->text(), QStringLiteral("关闭"));
}

void TestUpdateWidget::closing_data()
{
    QTest::addColumn<bool>("ended");
    QTest::addColumn<bool>("byButton");
    QTest::addColumn<bool>("closes");
    // During a download Escape neither closes the window nor counts as a cancel.
    QTest::newRow("escape during download") << false << false << false;
    QTest::newRow("escape after the download") << true << false << true;
    QTest::newRow("button after the download") << true << true << true;
}

void TestUpdateWidget::closing()
{
    QFETCH(bool, ended);
    QFETCH(bool, byButton);
    QFETCH(bool, closes);
    UpdateWidget w;
    Form f(w);
    showActive(w);
    // Set before the window closes, so that the check at the end can tell whether closing changed
    // it.
    w.showError(QStringLiteral("网络错误，重试失败: a.dll"));
    w.setPhaseEnded(ended);
    QSignalSpy closed(&w, &UpdateWidget::closed);
    QSignalSpy cancel(&w, &UpdateWidget::sigCancelConfirmed);
    if (byButton)
        QTest::mouseClick(f.button, Qt::LeftButton);
    else
        pressEscape(w);
    QCOMPARE(closed.count(), closes ? 1 : 0);
    QCOMPARE(w.isVisible(), !closes);
    // Closing after the end must not be reported as a cancelled download.
    QCOMPARE(cancel.count(), 0);
    // The last status stays for whoever looks at the window later.
    QCOMPARE(f.status->text(), QStringLiteral("网络错误，重试失败: a.dll"));
}

void TestUpdateWidget::phaseRestarted()
{
    UpdateWidget w;
    Form f(w);
    showActive(w);
    w.setPhaseEnded(true);
    QCOMPARE(f.button->text(), QStringLiteral("关闭"));
    // A new download phase brings the cancel question back.
    w.setPhaseEnded(false);
    QCOMPARE(f.button->text(), QStringLiteral("取消"));
    // Counts from the restart on: the click must ask the question again instead of closing the
    // window.
    QSignalSpy closed(&w, &UpdateWidget::closed);
    MessageBoxAnswerer box(QStringLiteral("取消"));
    QTest::mouseClick(f.button, Qt::LeftButton);
    QVERIFY(box.answered());
    QCOMPARE(closed.count(), 0);
    QVERIFY(w.isVisible());
}

// Supplies main() with a QApplication, which widgets need. The moc file is included below because
// the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestUpdateWidget)
#include "tst_updatewidget.moc"
