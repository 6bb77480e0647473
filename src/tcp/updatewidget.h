// The small frameless progress window of a TCP update: status line, overall and per-file bars, and one button
// that asks to cancel while the download runs and closes the window once it has ended.
#pragma once

#include <QString>
#include <QWidget>

namespace Ui {
class TCPWidget;
}

class QCloseEvent;
class QKeyEvent;
class QPaintEvent;

// "512 B", "1.50 KB", "2.00 MB", "1.00 GB".
QString formatSize(qint64 bytes);

void showAndActivate(QWidget *window);

class UpdateWidget : public QWidget
{
    Q_OBJECT

public:
    explicit UpdateWidget(QWidget *parent = nullptr);
    ~UpdateWidget() override;

    void resetProgress();
    void showStatus(const QString &text);
    void showError(const QString &text);
    void showProgress(const QString &text, int percent);
    void showSuccess();
    void showFileProgress(const QString &fileName, qint64 received, qint64 total);

    // The owner marks the end of the download phase (success, failure or cancel): from then on the button
    // and Escape close the window. Before it, the button asks whether to cancel.
    void setPhaseEnded(bool bEnded);
    bool isPhaseEnded() const { return phaseEnded; }

signals:
    // The user confirmed the cancel question during the download phase.
    void sigCancelConfirmed();
    // The window was closed (by its button, Escape or close()).
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void applyStyle();
    void centreOnPrimaryScreen();
    void setStatusLine(const QString &text, const QString &style);
    void onButtonClicked();
    bool confirmCancel();

    Ui::TCPWidget *ui;
    bool phaseEnded = false;
    // Set once a cancel was confirmed, so the question is not asked twice while the driver winds down.
    bool cancelConfirmed = false;
};
