// The cancel question of both update windows, and the seam that answers it in tests.
#include "ui/cancelquestion.h"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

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

bool isCancelConfirmed(const QMessageBox &box)
{
    return box.clickedButton() && box.buttonRole(box.clickedButton()) == QMessageBox::YesRole;
}

namespace {

CancelQuestionRunner &processRunner()
{
    static CancelQuestionRunner runner;
    return runner;
}

} // namespace

bool askCancelQuestion(QWidget *window, const CancelQuestionRunner &runner)
{
    QPointer<QMessageBox> box = createCancelQuestion(window);
    if (runner)
        runner(*box);
    else if (processRunner())
        processRunner()(*box);
    else
        box->exec();
    if (!box)
        return false; // the window went while the box was open
    const bool confirmed = isCancelConfirmed(*box);
    delete box;
    return confirmed;
}

void setCancelQuestionRunner(CancelQuestionRunner runner)
{
    processRunner() = std::move(runner);
}
