#include "fileops/filewriter.h"

#include "base/logging.h"
#include "base/pathrules.h"
#include "config/configstore.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

FileWriter &FileWriter::instance()
{
    static FileWriter writer;
    return writer;
}

FileWriter::FileWriter() = default;

FileWriter::~FileWriter()
{
    for (auto &entry : openFiles) {
        if (entry.second->isOpen())
            entry.second->close();
    }
    openFiles.clear();
}

QString FileWriter::keyOf(const QString &filePath, const QString &fileName)
{
    // Two names share a key only when they share the destination.
    return filePath + QLatin1Char('/') + fileName;
}

QString FileWriter::temporaryFolder() const
{
    // Rooted at the application folder, not the working directory: the replace step takes the tree from there.
    if (workFolders)
        return workFolders->temporary;
    return WorkFolders::fromConfig(ConfigStore::instance(), QCoreApplication::applicationDirPath() + QLatin1Char('/'))
        .temporary;
}

QString FileWriter::destinationPath(const QString &filePath, const QString &fileName) const
{
    return temporaryFolder() + filePath + QLatin1Char('/') + fileName;
}

FileWriter::OpenFiles::iterator FileWriter::openNew(const QString &filePath, const QString &fileName)
{
    // The name must name a file: "", "." or "x\\" would name a folder, which no block can be written to.
    if (!isContainedRelativePath(filePath) || !namesContainedFile(fileName))
        return openFiles.end();
    const QString destination = destinationPath(filePath, fileName);

    const QString folder = QFileInfo(destination).absolutePath();
    if (!QDir(folder).exists() && !QDir().mkpath(folder)) {
        qWarning() << "Failed to create directory for file:" << destination;
        return openFiles.end();
    }

    // A new transfer always starts the file from its first byte; a leftover of an earlier attempt must not
    // survive behind the new content. Unbuffered, so a failing write shows at the write itself.
    auto file = std::make_unique<QFile>(destination);
    if (!file->open(QIODevice::ReadWrite | QIODevice::Truncate | QIODevice::Unbuffered)) {
        qWarning() << "Failed to open file for writing:" << destination;
        return openFiles.end();
    }
    outOfSpace = false;
    spaceGuard.setFolder(temporaryFolder());
    return openFiles.emplace(keyOf(filePath, fileName), std::move(file)).first;
}

bool FileWriter::writeFileData(const QString &filePath, const QString &fileName, const QByteArray &data, bool isLast)
{
    // The names were checked and the folder made when the file was opened: a following block only writes.
    auto found = openFiles.find(keyOf(filePath, fileName));
    if (found == openFiles.end()) {
        found = openNew(filePath, fileName);
        if (found == openFiles.end())
            return false;
    }
    QFile &file = *found->second;
    if (!file.isOpen()) {
        if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
            qWarning() << "Failed to reopen file for writing:" << file.fileName();
            return false;
        }
        file.seek(file.size());
    }

    if (!spaceGuard.allows(data.size())) {
        outOfSpace = true;
        logError(spaceGuard.refusalText(file.fileName()));
        return false;
    }
    const qint64 written = file.write(data);
    if (written != data.size()) {
        qWarning() << "Failed to write all data to file:" << file.fileName() << "Expected:" << data.size()
                   << "Written:" << written;
        return false;
    }

    if (isLast) {
        file.close();
        openFiles.erase(found);
    }
    return true;
}

void FileWriter::discard(const QString &filePath, const QString &fileName)
{
    openFiles.erase(keyOf(filePath, fileName));
}

bool FileWriter::hasOpenFile(const QString &filePath, const QString &fileName) const
{
    return openFiles.count(keyOf(filePath, fileName)) != 0;
}
