#include "ui/resources.h"

#include <QPainter>
#include <QPixmap>
#include <QWidget>

// Q_INIT_RESOURCE must be called from the global namespace.
static void registerResourceCollection()
{
    Q_INIT_RESOURCE(resources);
}

void initResources()
{
    registerResourceCollection();
}

void paintWindowBackground(QWidget *window)
{
    // Loaded for every paint, as the windows are painted rarely and a missing picture simply paints nothing.
    QPainter painter(window);
    painter.drawPixmap(window->rect(), QPixmap(QStringLiteral(":/res/bk.png")));
}
