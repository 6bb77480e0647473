// The small frameless progress window of a TCP update: status line, overall and per-file bars, and one button
// that asks to cancel while the download runs and closes the window once it has ended.
#pragma once

#include "download/downloadprogress.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

namespace Ui {
class TCPWidget;
}

class QCloseEvent;
class QKeyEvent;
class QPaintEvent;
class QTimer;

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

    // With an interval above 0, what showStatus, showProgress and showFileProgress show reaches the widgets at
    // most once per interval: a call in between only records it (each still processes pending events), and the
    // latest is put up when the interval is over (by a timer of the event loop) or at the next refreshNow,
    // showError or showSuccess, which always show at once. 0 (the default): every call shows at once.
    void setRefreshInterval(int ms);
    int refreshInterval() const { return refreshIntervalMs; }
    // Puts up what is recorded and paints it.
    void refreshNow();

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
    // What the next refresh puts into the widgets; a field not set leaves its widget as it is.
    struct Display
    {
        int mainBar = -1;
        int fileBar = -1;
        bool hasFileLine = false;
        QString fileLine;
        bool hasStatus = false;
        QString statusText;
        QString statusStyle;
    };
    void recordStatus(const QString &text, const QString &style);
    void applyRecorded();
    // Shows the recorded display now, or later when the last refresh is less than the interval ago.
    void present();
    void onButtonClicked();
    bool confirmCancel();

    Ui::TCPWidget *ui;
    Display recorded;
    int refreshIntervalMs = 0;
    QElapsedTimer sinceRefresh;
    QTimer *refreshTimer;
    bool phaseEnded = false;
    // Set once a cancel was confirmed, so the question is not asked twice while the driver winds down.
    bool cancelConfirmed = false;
};
