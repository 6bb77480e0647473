#include "ui/resources.h"

#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>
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
    // Scaled once per window size: a window that follows a download is painted many times a second.
    const QSize size = window->size();
    const QString key = QStringLiteral("update-background-%1x%2").arg(size.width()).arg(size.height());
    QPixmap scaled;
    if (!QPixmapCache::find(key, &scaled)) {
        const QPixmap picture(QStringLiteral(":/res/bk.png"));
        if (picture.isNull())
            return;
        scaled = picture.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        QPixmapCache::insert(key, scaled);
    }
    QPainter painter(window);
    painter.drawPixmap(0, 0, scaled);
}
