// Where a download stands, as every view of it (the two windows, the console line) shows it.
#pragma once

#include <QString>

struct DownloadProgress
{
    int fileIndex = 0; // the file in flight, counted from 0; fileCount once all are in
    int fileCount = 0;
    QString fileName;     // the last segment of its path
    qint64 fileBytes = 0; // its bytes on disk
    qint64 fileSize = -1; // its size, once the sender has said it
    qint64 doneBytes = 0; // the bytes of the files before it
    int attempt = 0;      // 0 for the first attempt of the file, n for its n-th retry
};

// "512 B", "1.50 KB", "2.00 MB", "1.00 GB".
QString formatSize(qint64 bytes);

struct DownloadOutcome
{
    enum Status {
        Downloaded, // every file is in the temporary folder
        Failed,
        Cancelled,
        Refused, // the signed release check refused what came
    };
    Status status = Failed;
    QString failure;    // why, naming the file; empty when downloaded or cancelled
    int fileIndex = -1; // the file it ended at, or -1
};
