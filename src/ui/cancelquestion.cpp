#include "ui/cancelquestion.h"

#include <QMessageBox>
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
