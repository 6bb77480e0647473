/*
 * Turns a table of paths and contents into real files and back, so a test can compare a whole
 * folder with one value. Links travel through the table as ordinary contents that begin with
 * LinkMark: symlinkTo adds the mark, writeTree strips it and readTree puts it back.
 */
#include "support/filetree.h"

#include "base/pathrules.h"
#include "support/testappfolder.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

namespace {

// No file of a test begins so.
const QByteArray LinkMark("\0symbolic link -> ", 19);

// The target text of the symbolic link at path, as stored.
QByteArray linkText(const QString &path)
{
#ifdef Q_OS_WIN
    return QFile::symLinkTarget(path).toUtf8();
#else
    QByteArray buffer(4096, '\0');
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
    // readlink adds no terminating NUL and returns the number of bytes written, so the buffer is
    // cut to that length. A target longer than 4096 bytes would come back truncated, and a failure
    // gives an empty text.
    return n < 0 ? QByteArray() : buffer.left(int(n));
#endif
}

bool makeLink(const QByteArray &target, const QString &path)
{
#ifdef Q_OS_WIN
    return QFile::link(QString::fromUtf8(target), path);
#else
    return ::symlink(target.constData(), QFile::encodeName(path).constData()) == 0;
#endif
}

bool isLink(const QFileInfo &info)
{
#ifdef Q_OS_WIN
    // A .lnk shortcut is a file to the tool.
    Q_UNUSED(info)
    return false;
#else
    return info.isSymLink();
#endif
}

} // namespace

QByteArray symlinkTo(const QString &target)
{
    return LinkMark + target.toUtf8();
}

void writeTree(const QString &root, const FileTree &tree)
{
    const QString base = withTrailingSlash(root);
    for (auto it = tree.constBegin(); it != tree.constEnd(); ++it) {
        if (it.key().endsWith(QLatin1Char('/'))) {
            QDir().mkpath(base + it.key());
        } else if (it.value().startsWith(LinkMark)) {
            // A link does not create its parent folder, so that comes first. The target need not
            // exist, which allows dangling links.
            QDir().mkpath(QFileInfo(base + it.key()).absolutePath());
            makeLink(it.value().mid(LinkMark.size()), base + it.key());
        } else {
            writeFile(base + it.key(), it.value());
        }
    }
}

FileTree readTree(const QString &root)
{
    FileTree tree;
    const QDir base(root);
    // QDir::System is needed for dangling links to be listed. FollowSymlinks is left out, so the
    // walk does not descend through a link or run in circles.
    QDirIterator it(root, QDir::Dirs | QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = base.relativeFilePath(path);
        // The link test must come first, because isDir looks through a link and would report a
        // link to a folder as a folder.
        if (isLink(it.fileInfo()))
            tree.insert(relative, LinkMark + linkText(path));
        else if (it.fileInfo().isDir())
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
    // The iterator yields entries in no set order, so sorting makes the list comparable.
    out.sort();
    return out;
}
