/*
 * Turns a path table into files and folders and back again, so tests can compare whole trees as
 * values. A trailing slash marks a folder in both directions, and a tree read back also lists the
 * parent folders that its files needed.
 */
#include "support/filetree.h"

#include "base/pathrules.h"
#include "support/testappfolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

void writeTree(const QString &root, const FileTree &tree)
{
    const QString base = withTrailingSlash(root);
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        if (it.key().endsWith(QLatin1Char('/')))
            QDir().mkpath(base + it.key());
        else
            writeFile(base + it.key(), it.value());
    }
}

FileTree readTree(const QString &root)
{
    FileTree tree;
    const QDir base(root);
    // Hidden and System keep dot files and special entries from slipping out of a comparison.
    QDirIterator it(root, QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        if (it.fileInfo().isDir())
            tree.insert(relative + QLatin1Char('/'), QByteArray());
        else
            tree.insert(relative, readFile(path));
    }
    return tree;
}

QStringList entriesBelow(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(root).relativeFilePath(it.next()));
    // QDirIterator promises no order, so sorting makes the result comparable.
    out.sort();
    return out;
}
