// The file-system layer of the apply: whole-file copies without a sync per file, a rename over an existing
// file, modes, and making a whole file system durable at once. Linux uses copy_file_range/sendfile,
// rename(2) and syncfs(2); Windows uses Qt's copies, MoveFileEx and per-file flushes.
#pragma once

#include <QString>

namespace fileops {

// How a rename over an installed file ended: Locked when another program holds the file or the file is
// made immutable (worth trying again later), Failed for everything else.
enum class RenameResult {
    Done,
    Locked,
    Failed,
};

// Copies the bytes of source into destination (created or truncated). The destination gets mode (as in
// chmod) when mode >= 0, else the mode of source. false with error naming the cause. A symbolic link is
// copied as a link with the same target text, never followed: neither the source's target is read nor the
// destination's written (a link standing at destination is replaced).
bool copyFileData(const QString &source, const QString &destination, int mode, QString &error);

// What stands at a path itself. A symbolic link is not followed (a link to nothing is a Link); a path that
// cannot be looked up is Missing.
enum class EntryKind {
    Missing,
    File,
    Link,  // a symbolic link, whatever it points at; never on Windows, where a .lnk shortcut is a File
    Other, // a folder, a device: anything else
};

// The kind of path and, for a file, its permission bits in mode (-1 otherwise; mode may be null).
EntryKind entryKind(const QString &path, int *mode = nullptr);

// A regular file or a symbolic link: what the backup saves and the rollback puts back, one entry each.
bool isFileOrLink(const QString &path);

// A folder that a walk goes into: a symbolic link to a folder is an entry of its own, not walked.
bool isWalkedFolder(const QString &path);

// Whether two entries are the same for the rollback: two files of the same bytes, or two symbolic links
// with the same target text.
bool holdSameEntry(const QString &first, const QString &second);

// Makes path and its missing parents; false with error naming the system's reason for the first folder
// that cannot be made.
bool makeFolder(const QString &path, QString &error);

// The mode a file new to the installation gets: executable when it starts with "#!" or the ELF magic,
// else the usual mode of a new file (both with the process's umask applied). -1 where modes do not apply.
int modeForNewFile(const QString &contentPath);

// Renames from over to in one step; to keeps its old content until then.
RenameResult renameOver(const QString &from, const QString &to, QString &error);

// As renameOver for a to that is a regular file. The file written over is freed on a worker thread: on
// Linux its blocks are given back when its last descriptor closes, and giving them back can wait for the
// disk (discard), so the caller goes on with the next file meanwhile.
RenameResult replaceFile(const QString &from, const QString &to, QString &error);

// Deletes the file or symbolic link at path (never what a link points at): Locked when another program holds
// it (on Windows a running program or a loaded library) or it is immutable.
RenameResult removeFileEntry(const QString &path, QString &error);

// Waits until every file written over through replaceFile has been freed.
void waitForReplacedFiles();

// Whether the last failure of copyFileData on this thread came from a file or folder that is locked or
// immutable (as renameOver's Locked).
bool lastCopyWasLocked();

// Puts a second name for source at destination when both lie on one file system (no data is written),
// else copies it; a symbolic link is copied as a link (copyFileData). An existing destination is replaced
// only by the caller's rename.
bool linkOrCopy(const QString &source, const QString &destination, QString &error);

// Free inodes of the file system that holds path, for an unprivileged user; -1 where it has no fixed number
// of them (btrfs, NTFS).
qint64 freeInodesOf(const QString &path);

// Makes everything written so far on the file system that holds path durable. Each sync function gives
// the system's reason of a failure in reason when it is not null.
bool syncFileSystemOf(const QString &path, QString *reason = nullptr);
// Whether syncFileSystemOf does so here: Windows offers a whole-volume flush only to administrators, so there
// each written file is flushed on its own.
bool syncsWholeFileSystems();

// Makes the content of one written file durable (not yet the folder entry naming it).
bool syncFile(const QString &path, QString *reason = nullptr);

// Makes one written file (or folder) and the folder entry naming it durable.
bool syncFileAndFolder(const QString &path, QString *reason = nullptr);

// Writes a small file whole or not at all: content goes to "<path>.new", which is flushed, made durable and
// renamed over path, and then the folder entry is made durable. false with error naming the cause (the staged
// file removed, path as it was unless only the last sync failed).
bool writeFileDurably(const QString &path, const QByteArray &content, QString &error);

} // namespace fileops
