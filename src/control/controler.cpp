#include "control/controler.h"

#include <QCoreApplication>

CControler::CControler()
    : appFolder(QCoreApplication::applicationDirPath() + QLatin1Char('/'))
{
}

CControler::~CControler() = default;

void CControler::onUpdateResult(bool bSuccess)
{
    Q_UNUSED(bSuccess)
}
