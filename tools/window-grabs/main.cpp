// window-grabs <output-folder>: puts the HTTP and the TCP update window into the state they show in the
// middle of a download and saves each as a PNG (http-window.png, tcp-window.png).
#include "base/commandhelp.h"
#include "http/widget.h"
#include "tcp/updatewidget.h"
#include "ui/resources.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <iostream>

namespace {

bool save(QWidget &window, const QString &path)
{
    window.show();
    QApplication::processEvents();
    const bool saved = window.grab().save(path);
    std::cout << (saved ? "wrote " : "could not write ") << path.toStdString() << std::endl;
    return saved;
}

// The HTTP window while the second of three files arrives: the texts the engine shows at that point.
bool grabHttpWindow(const QString &path)
{
    Widget window;
    window.findChild<QLabel *>(QStringLiteral("label_update"))->setText(QStringLiteral("正在更新 2/3"));
    window.findChild<QLabel *>(QStringLiteral("label_updatefile"))->setText(QStringLiteral("core.dll"));
    auto *overall = window.findChild<QProgressBar *>(QStringLiteral("progressBar_update"));
    overall->setRange(0, 3);
    overall->setValue(1);
    window.findChild<QPushButton *>(QStringLiteral("pushButton_cancel"))->setEnabled(true);
    window.onDownloadProgress(1411072, 2097152);
    return save(window, path);
}

// The TCP window driven through the same operations the download driver calls.
bool grabTcpWindow(const QString &path)
{
    UpdateWidget window;
    window.resetProgress();
    const QString name = QStringLiteral("core.dll");
    window.showFileProgress(name, 1411072, 2097152);
    window.showProgress(QStringLiteral("下载文件: %1 (%2/%3)").arg(name, formatSize(1411072), formatSize(2097152)), 67);
    return save(window, path);
}

} // namespace

int main(int argc, char *argv[])
{
    if (answeredHelpOrVersion(argc, argv, "window-grabs",
                              "Usage: window-grabs <output-folder>\n"
                              "Draws the HTTP and the TCP update window as they look in the middle of a download "
                              "(off screen\nwithout a display) and saves them as http-window.png and tcp-window.png "
                              "in the folder.\n"))
        return 0;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    initResources();
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2 || arguments.at(1).startsWith(QLatin1Char('-'))) {
        std::cerr << "usage: window-grabs <output-folder>" << std::endl;
        return 2;
    }
    const QString folder = arguments.at(1);
    QDir().mkpath(folder);
    const bool http = grabHttpWindow(folder + QStringLiteral("/http-window.png"));
    const bool tcp = grabTcpWindow(folder + QStringLiteral("/tcp-window.png"));
    return http && tcp ? 0 : 1;
}
