// Answers the next modal message box from the event loop, as a user would, and keeps what it showed.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class MessageBoxAnswerer : public QObject
{
    Q_OBJECT

public:
    // Clicks the button with buttonText; an empty text presses Escape instead.
    explicit MessageBoxAnswerer(const QString &buttonText, QObject *parent = nullptr);

    bool answered() const { return done; }
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons; // texts, in the order the box holds them
    QStringList roles;   // "yes", "no", "other", same order
    QString defaultButton;

    // Called while the box is open, before the answer is given (for example to end the download meanwhile).
    std::function<void()> beforeAnswer;

private:
    void poll();

    QString answer;
    QTimer timer;
    bool done = false;
};
