#include "support/messageboxanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QtTest>

MessageBoxAnswerer::MessageBoxAnswerer(const QString &buttonText, QObject *parent) : QObject(parent), answer(buttonText)
{
    timer.setInterval(5);
    connect(&timer, &QTimer::timeout, this, &MessageBoxAnswerer::poll);
    timer.start();
}

void MessageBoxAnswerer::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || done)
        return;
    done = true;
    timer.stop();
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    QAbstractButton *target = nullptr;
    for (QAbstractButton *button : box->buttons()) {
        buttons << button->text();
        const QMessageBox::ButtonRole role = box->buttonRole(button);
        roles << (role == QMessageBox::YesRole  ? QStringLiteral("yes")
                  : role == QMessageBox::NoRole ? QStringLiteral("no")
                                                : QStringLiteral("other"));
        if (button->text() == answer)
            target = button;
    }
    if (box->defaultButton())
        defaultButton = box->defaultButton()->text();
    if (beforeAnswer)
        beforeAnswer();
    if (answer.isEmpty())
        QTest::keyClick(box, Qt::Key_Escape);
    else if (target)
        target->click();
    else
        box->reject();
}
