// The cancel question of both update windows, and the seam that answers it in tests.
#include "ui/cancelquestion.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <utility>

namespace {

CancelAnswer &nextAnswer()
{
    static CancelAnswer answer;
    return answer;
}

} // namespace

QMessageBox *createCancelQuestion(QWidget *parent)
{
    auto *box = new QMessageBox(parent);
    box->setWindowTitle(QStringLiteral("确认取消"));
    box->setText(QStringLiteral("确定要取消更新吗？未完成的更新将不会被应用。"));
    box->setIcon(QMessageBox::Question);
    box->addButton(QStringLiteral("确认"), QMessageBox::YesRole);
    box->setDefaultButton(box->addButton(QStringLiteral("取消"), QMessageBox::NoRole));
    return box;
}

void execCancelQuestion(QMessageBox &box)
{
    CancelAnswer answer = std::exchange(nextAnswer(), CancelAnswer());
    if (answer) {
        // Not the box as context: the answer may delete the box (with its window), which must not happen inside
        // the box's own event handler.
        QTimer::singleShot(0, [box = QPointer<QMessageBox>(&box), answer] {
            if (!box)
                return;
            answer(*box);
            if (box && box->isVisible())
                box->reject();
        });
    }
    box.exec();
}

bool isCancelConfirmed(const QMessageBox &box)
{
    return box.clickedButton() && box.buttonRole(box.clickedButton()) == QMessageBox::YesRole;
}

bool askCancelQuestion(QWidget *window)
{
    QPointer<QMessageBox> box = createCancelQuestion(window);
    execCancelQuestion(*box);
    if (!box)
        return false; // the window went while the box was open
    const bool confirmed = isCancelConfirmed(*box);
    delete box;
    return confirmed;
}

void setNextCancelAnswer(CancelAnswer answer)
{
    nextAnswer() = std::move(answer);
}
