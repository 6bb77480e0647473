// The console's view of a download: a line on standard output (through the log) at most once a second, with the
// file, its bytes and the rate since the start, so that a long file does not look like a hang.
#pragma once

#include <QElapsedTimer>
#include <QObject>

class DownloadSession;
struct DownloadProgress;

class ConsoleProgress : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 DefaultIntervalMs = 1000;

    explicit ConsoleProgress(QObject *parent = nullptr);

    // Follows session until it finishes or is gone.
    void follow(DownloadSession *session);
    void setIntervalMs(qint64 ms) { intervalMs = ms; }

    // "下载进度: core.dll 1.50 MB/3.00 MB (50%), 2/5 个文件, 12.00 MB/s"
    static QString lineFor(const DownloadProgress &progress, qint64 elapsedMs);

private:
    void onProgressed(const DownloadProgress &progress);

    QElapsedTimer sinceStart;
    QElapsedTimer sinceLine;
    qint64 intervalMs = DefaultIntervalMs;
};
