/*
 * Hands the cancel question's seam a callback that copies what the box shows and then closes it by
 * click, Escape or reject. The copied fields stay readable after the box is gone, and shown()
 * joins them into one line for comparison.
 */
#include "support/messageboxanswerer.h"

#include "ui/cancelquestion.h"

#include <QAbstractButton>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

MessageBoxAnswerer::MessageBoxAnswerer(const QString &buttonText) : answer(buttonText)
{
    setNextCancelAnswer([this](QMessageBox &box) { answerBox(box); });
}

MessageBoxAnswerer::~MessageBoxAnswerer()
{
    // A callback still registered holds this object's address and must not outlive it.
    if (!done)
        setNextCancelAnswer({});
}

QString MessageBoxAnswerer::shown() const
{
    QStringList labelled;
    for (int i = 0; i < buttons.size(); ++i)
        labelled << buttons.at(i) + QLatin1Char('(') + roles.value(i) + QLatin1Char(')');
    const QString iconName = icon == QMessageBox::Question ? QStringLiteral("question") : QString::number(icon);
    return QStringList{title, text, iconName, labelled.join(QStringLiteral(", ")), defaultButton}.join(
        QStringLiteral(" | "));
}

QString cancelQuestionShown()
{
    return QStringLiteral(
        "确认取消 | 确定要取消更新吗？未完成的更新将不会被应用。 | question | 确认(yes), 取消(no) | 取消");
}

void MessageBoxAnswerer::answerBox(QMessageBox &shown)
{
    done = true;
    // beforeAnswer may destroy the box, so it is watched from here on and checked again before the
    // answer.
    QPointer<QMessageBox> box(&shown);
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
    if (!box)
        return; // the box died with its window meanwhile
    // When no button carries the wanted text the box is rejected, so that it does not stay open
    // and hold up the test.
    if (answer.isEmpty())
        QTest::keyClick(box, Qt::Key_Escape);
    else if (target)
        target->click();
    else
        box->reject();
}
