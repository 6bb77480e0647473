// Stores the file blocks received over TCP under the temporary download folder, one open file per transfer.
#pragma once

#include "base/workfolders.h"
#include "fileops/downloadguard.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <optional>

class QFile;

class FileWriter
{
public:
    static FileWriter &instance();

    ~FileWriter();
    FileWriter(const FileWriter &) = delete;
    FileWriter &operator=(const FileWriter &) = delete;

    // Appends one block to the file filePath/fileName below the temporary folder; the first block of a file
    // creates or empties it, the last one closes it. false when the block was not stored whole.
    bool writeFileData(const QString &filePath, const QString &fileName, const QByteArray &data, bool isLast);

    // Closes and forgets an unfinished file, so that its next block starts it afresh from its first byte.
    void discard(const QString &filePath, const QString &fileName);

    bool hasOpenFile(const QString &filePath, const QString &fileName) const;

    // Where a file lands: the temporary folder, filePath, fileName.
    QString destinationPath(const QString &filePath, const QString &fileName) const;

    // The controller hands over the run's work folders; until then they follow the configuration.
    void setWorkFolders(const WorkFolders &folders) { workFolders = folders; }

    // True once a block was refused because the disk would have kept less than its reserve free: trying the
    // file again cannot help. Cleared when a file is started.
    bool isOutOfSpace() const { return outOfSpace; }

private:
    FileWriter();

    using OpenFiles = std::map<QString, std::unique_ptr<QFile>>;

    static QString keyOf(const QString &filePath, const QString &fileName);
    // Checks the names, makes the folder and creates or empties the file; end() on failure.
    OpenFiles::iterator openNew(const QString &filePath, const QString &fileName);

    QString temporaryFolder() const;

    OpenFiles openFiles;
    std::optional<WorkFolders> workFolders;
    fileops::DiskSpaceGuard spaceGuard;
    bool outOfSpace = false;
};
