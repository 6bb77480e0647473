// Answers the next cancel question through the windows' next-answer seam, as a user would, and keeps what the
// box showed.
#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>

class MessageBoxAnswerer
{
public:
    // Clicks the button with buttonText; an empty text presses Escape instead.
    explicit MessageBoxAnswerer(const QString &buttonText);
    // An answer no box took is withdrawn, so that it cannot answer a later test's box.
    ~MessageBoxAnswerer();
    MessageBoxAnswerer(const MessageBoxAnswerer &) = delete;
    MessageBoxAnswerer &operator=(const MessageBoxAnswerer &) = delete;

    bool answered() const { return done; }
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons; // texts, in the order the box holds them
    QStringList roles;   // "yes", "no", "other", same order
    QString defaultButton;

    // All of the above on one line, "title | text | icon | button(role), ... | default button", so that one
    // comparison shows every difference.
    QString shown() const;

    // Called while the box is open, before the answer is given (for example to end the download meanwhile).
    std::function<void()> beforeAnswer;

private:
    void answerBox(QMessageBox &box);

    QString answer;
    bool done = false;
};

// What the one cancel question of both windows shows, in the form of MessageBoxAnswerer::shown().
QString cancelQuestionShown();
