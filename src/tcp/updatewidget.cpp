/*
 * Shows the state of a running TCP update and turns its one button into a cancel or a close. The
 * show methods do not touch the widgets themselves: they write into the shared recorded display,
 * which applyRecorded moves into the bars and labels and then empties. Status and progress go
 * through present, which may hold them back for the refresh interval; errors and success go
 * through refreshNow. Both then process pending events, so a click can be handled, and its signal
 * emitted, before the show call returns. The flag set by setPhaseEnded decides what the button and
 * Escape do.
 */
#include "tcp/updatewidget.h"

#include "ui/cancelquestion.h"
#include "ui/resources.h"

#include "ui_updatewidget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace {

constexpr int WindowWidth = 684;
constexpr int WindowHeight = 539;

const QString StyleIdle = QStringLiteral("color: #666;");
const QString StyleStatus = QStringLiteral("color: #2196F3;");
const QString StyleError = QStringLiteral("color: #f44336;");
const QString StyleSuccess = QStringLiteral("color: #4CAF50;");

QString readyText()
{
    return QStringLiteral("准备就绪");
}
QString downloadingFilesText()
{
    return QStringLiteral("正在下载更新文件");
}

} // namespace

void showAndActivate(QWidget *window)
{
    window->show();
    window->raise();
    window->activateWindow();
}

UpdateWidget::UpdateWidget(QWidget *parent) : QWidget(parent), ui(new Ui::TCPWidget), refreshTimer(new QTimer(this))
{
    refreshTimer->setSingleShot(true);
    connect(refreshTimer, &QTimer::timeout, this, &UpdateWidget::applyRecorded);
    setWindowTitle(QStringLiteral("TCP升级"));
    setWindowFlags(Qt::FramelessWindowHint);
    setFixedSize(WindowWidth, WindowHeight);
    ui->setupUi(this);
    applyStyle();

    ui->progressBar_main->setValue(0);
    ui->progressBar_updatefile->setValue(0);
    ui->label_updatefile->setText(downloadingFilesText());
    setStatusLine(readyText(), StyleIdle);

    connect(ui->pushButton_cancel, &QPushButton::clicked, this, &UpdateWidget::onButtonClicked);
    centreOnPrimaryScreen();
}

UpdateWidget::~UpdateWidget()
{
    // Frees just the struct of widget pointers; the widgets are children of this window and go
    // with it in the QWidget destructor.
    delete ui;
}

void UpdateWidget::applyStyle()
{
    // The type selector keeps the white background to the window; without it the child widgets
    // would take it on too.
    setStyleSheet(QStringLiteral("UpdateWidget { background-color: white; }"));
    QFont font = QApplication::font();
    font.setPointSize(10);
    setFont(font);
    ui->pushButton_cancel->setStyleSheet(
        QStringLiteral("QPushButton { padding: 8px 16px; background-color: #f44336; color: white; border: none; "
                       "border-radius: 4px; }QPushButton:hover { background-color: #d32f2f; }"));
    const QString barStyle = QStringLiteral("QProgressBar { text-align: center; }");
    ui->progressBar_main->setStyleSheet(barStyle);
    ui->progressBar_updatefile->setStyleSheet(barStyle);
    ui->label_title->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: bold; color: #333;"));
    ui->label_status->setStyleSheet(StyleIdle);
    ui->label_updatefile->setStyleSheet(QStringLiteral("color: #666; font-size: 12px;"));
}

void UpdateWidget::centreOnPrimaryScreen()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // Only the size of the available area counts, not its origin.
    const QRect area = screen->availableGeometry();
    // Needs the fixed size to be set already. An available area of 1920 x 1040 puts the 684 x 539
    // window at 618, 250.
    move((area.width() - width()) / 2, (area.height() - height()) / 2);
}

void UpdateWidget::setStatusLine(const QString &text, const QString &style)
{
    ui->label_status->setText(text);
    // A style sheet, even the same one again, makes the label polish itself anew.
    if (ui->label_status->styleSheet() != style)
        ui->label_status->setStyleSheet(style);
}

void UpdateWidget::recordStatus(const QString &text, const QString &style)
{
    recorded.hasStatus = true;
    recorded.statusText = text;
    recorded.statusStyle = style;
}

void UpdateWidget::applyRecorded()
{
    // Whatever the timer was waiting to put up is put up now, so a pending run is dropped.
    refreshTimer->stop();
    if (recorded.mainBar >= 0)
        ui->progressBar_main->setValue(recorded.mainBar);
    if (recorded.fileBar >= 0)
        ui->progressBar_updatefile->setValue(recorded.fileBar);
    if (recorded.hasFileLine)
        ui->label_updatefile->setText(recorded.fileLine);
    if (recorded.hasStatus)
        setStatusLine(recorded.statusText, recorded.statusStyle);
    // Back to "nothing set", so that the next refresh changes just what is recorded from here on.
    recorded = Display();
}

// The window is updated while the GUI thread is busy downloading: every operation processes pending events, so
// the window stays responsive, and what it shows is painted then, unless the last refresh is too recent.
void UpdateWidget::present()
{
    // With an interval of 100 and the last refresh 30 ms ago, the timer is started for the
    // remaining 70 ms. Further calls in that time overwrite the record but leave the running timer
    // alone; restarting it would let a steady stream of calls push the refresh back. The first
    // call finds sinceRefresh invalid and shows at once.
    if (refreshIntervalMs > 0 && sinceRefresh.isValid() && sinceRefresh.elapsed() < refreshIntervalMs) {
        if (!refreshTimer->isActive())
            refreshTimer->start(static_cast<int>(refreshIntervalMs - sinceRefresh.elapsed()));
    } else {
        sinceRefresh.start();
        applyRecorded();
    }
    QCoreApplication::processEvents();
}

void UpdateWidget::refreshNow()
{
    applyRecorded();
    QCoreApplication::processEvents();
}

void UpdateWidget::setRefreshInterval(int ms)
{
    refreshIntervalMs = ms;
}

void UpdateWidget::resetProgress()
{
    recorded.mainBar = 0;
    recorded.fileBar = 0;
    recorded.hasFileLine = true;
    recorded.fileLine = downloadingFilesText();
    recordStatus(readyText(), StyleIdle);
    // Applied directly, without processing events, so no click is handled in the middle of a
    // reset.
    applyRecorded();
}

void UpdateWidget::showStatus(const QString &text)
{
    recordStatus(text, StyleStatus);
    present();
}

void UpdateWidget::showError(const QString &text)
{
    recordStatus(text, StyleError);
    refreshNow();
}

void UpdateWidget::showProgress(const QString &text, int percent)
{
    // A percent outside 0 to 100, such as -1, changes the text but leaves the bar as it is.
    if (percent >= 0 && percent <= 100)
        recorded.mainBar = percent;
    recordStatus(text, StyleStatus);
    present();
}

void UpdateWidget::showSuccess()
{
    recordStatus(QStringLiteral("升级成功"), StyleSuccess);
    recorded.mainBar = 100;
    refreshNow();
}

void UpdateWidget::showFileProgress(const QString &fileName, qint64 received, qint64 total)
{
    // An unknown or empty total counts as 0 percent, which also avoids a division by zero.
    // Multiplying first, in 64 bits, keeps the fraction: 1 MiB of 3 MiB gives 33, where dividing
    // first would give 0.
    const int percent = total <= 0 ? 0 : static_cast<int>(received * 100 / total);
    recorded.mainBar = percent;
    recorded.fileBar = percent;
    recorded.hasFileLine = true;
    recorded.fileLine = QStringLiteral("下载: %1 (%2/%3)").arg(fileName, formatSize(received), formatSize(total));
    recordStatus(QStringLiteral("下载进度: %1%").arg(percent), StyleStatus);
    present();
}

void UpdateWidget::setPhaseEnded(bool bEnded)
{
    phaseEnded = bEnded;
    // Undoes what a confirmed cancel left behind, so the button works again as a close button or
    // for a new download.
    cancelConfirmed = false;
    ui->pushButton_cancel->setEnabled(true);
    ui->pushButton_cancel->setText(bEnded ? QStringLiteral("关闭") : QStringLiteral("取消"));
}

void UpdateWidget::onButtonClicked()
{
    if (phaseEnded) {
        close();
        return;
    }
    if (cancelConfirmed)
        return;
    QPointer<UpdateWidget> self(this);
    const bool confirmed = confirmCancel();
    // The question runs a nested event loop: the download may have ended, or the window gone, meanwhile.
    if (!self || !confirmed || phaseEnded || cancelConfirmed)
        return;
    // Set before the signal goes out, since a slot may process events and let another click in.
    cancelConfirmed = true;
    ui->pushButton_cancel->setEnabled(false);
    emit sigCancelConfirmed();
}

bool UpdateWidget::confirmCancel()
{
    return askCancelQuestion(this);
}

void UpdateWidget::paintEvent(QPaintEvent *event)
{
    paintWindowBackground(this);
    QWidget::paintEvent(event);
}

void UpdateWidget::closeEvent(QCloseEvent *event)
{
    // Closing asks no question and emits no cancel; the owner hears of it through closed().
    event->accept();
    emit closed();
}

void UpdateWidget::keyPressEvent(QKeyEvent *event)
{
    // Escape closes just when pressed alone and after the phase has ended; other keys take the
    // normal QWidget path.
    if (phaseEnded && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}
