// The file-system layer of the apply (see durablefile.h), for Linux and for Windows.
#include "fileops/durablefile.h"

#include "base/filecompare.h"
#include "config/constants.h"
#include "fileops/failurereason.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#endif

namespace {

thread_local bool copyLocked = false;

// Gives the system's reason of the call that just failed where the caller asked for it; false.
bool failedWith(QString *reason)
{
    if (reason)
        *reason = fileops::lastSystemReason();
    return false;
}

#ifndef Q_OS_WIN
QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// An immutable file or folder (chattr +i), a busy text file: another program may release it. A permission
// (EACCES) is no lock: nothing lets go of it by waiting.
bool isLockError(int error)
{
    return error == EPERM || error == EBUSY || error == ETXTBSY;
}

class Fd
{
public:
    explicit Fd(int value) : fd(value) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd; }
    void reset(int value)
    {
        if (fd >= 0)
            ::close(fd);
        fd = value;
    }
    // Closes now so that a late write error is seen.
    int close()
    {
        const int result = ::close(fd);
        fd = -1;
        return result;
    }

private:
    int fd;
};

// The process's umask, read once: nothing in the tool changes it.
mode_t processUmask()
{
    static const mode_t mask = [] {
        const mode_t value = ::umask(0);
        ::umask(value);
        return value;
    }();
    return mask;
}

// The target text of the symbolic link at path, as stored (not resolved); false with errno set.
bool readLinkText(const QByteArray &path, QByteArray &target)
{
    struct stat info;
    if (::lstat(path.constData(), &info) != 0)
        return false;
    // st_size is the length of the text, but the link may change meanwhile: read until it fits.
    QByteArray buffer(static_cast<int>(std::max<off_t>(info.st_size, 64)) + 1, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.constData(), buffer.data(), static_cast<size_t>(buffer.size()));
        if (n < 0)
            return false;
        if (n < buffer.size()) {
            target = buffer.left(static_cast<int>(n));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

bool isLinkAt(const QByteArray &path)
{
    struct stat info;
    return ::lstat(path.constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Makes destination a symbolic link with the target text of the link source, in the place of whatever
// stood there (but a folder).
bool copyLink(const QByteArray &source, const QByteArray &destination, QString &error)
{
    QByteArray target;
    if (!readLinkText(source, target)) {
        error = fileops::lastSystemReason();
        return false;
    }
    ::unlink(destination.constData());
    if (::symlink(target.constData(), destination.constData()) != 0) {
        copyLocked = isLockError(errno);
        error = fileops::lastSystemReason();
        return false;
    }
    return true;
}

// Bytes copied between two hints to the system to start writing them out: a large file is then written to
// the disk while the rest of it is still being copied, instead of all at the sync that follows.
constexpr off_t WriteOutEvery = off_t(64) << 20;

// In-kernel copy; plain reads and writes where neither copy_file_range nor sendfile works between the two.
bool copyBytes(int in, int out, off_t size, int &error)
{
    off_t copied = 0;
    off_t writtenOut = 0;
    bool rangeWorks = true;
    bool sendfileWorks = true;
    while (copied < size) {
        const size_t chunk = static_cast<size_t>(std::min<off_t>(size - copied, WriteOutEvery));
        ssize_t n = -1;
        if (rangeWorks) {
            n = copy_file_range(in, nullptr, out, nullptr, chunk, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                rangeWorks = false;
                continue;
            }
        } else if (sendfileWorks) {
            n = sendfile(out, in, nullptr, chunk);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                sendfileWorks = false;
                continue;
            }
        } else {
            char buffer[1 << 16];
            n = ::read(in, buffer, sizeof buffer);
            if (n > 0) {
                ssize_t done = 0;
                while (done < n) {
                    const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
                    if (w < 0) {
                        if (errno == EINTR)
                            continue;
                        error = errno;
                        return false;
                    }
                    done += w;
                }
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return false;
        }
        if (n == 0)
            break; // the source shrank meanwhile
        copied += n;
        // Only a hint: a failure here leaves the data to the sync.
        if (copied - writtenOut >= WriteOutEvery) {
            ::sync_file_range(out, writtenOut, copied - writtenOut, SYNC_FILE_RANGE_WRITE);
            writtenOut = copied;
        }
    }
    if (copied != size) {
        error = EIO;
        return false;
    }
    return true;
}

// Closes descriptors of replaced files on one worker thread, so that freeing them does not hold up the
// walk. At most MaxPending wait; beyond that the caller waits for room.
class Releaser
{
public:
    ~Releaser() { finish(); }

    // Takes fd; closes it here when no thread can be had.
    void release(int fd)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!worker.joinable()) {
            try {
                stopping = false;
                worker = std::thread([this] { run(); });
            } catch (const std::system_error &) {
                lock.unlock();
                ::close(fd);
                return;
            }
        }
        roomLeft.wait(lock, [this] { return pending.size() < MaxPending; });
        pending.push_back(fd);
        if (pending.size() >= WakeAt)
            work.notify_one();
    }

    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!worker.joinable())
                return;
            stopping = true;
        }
        work.notify_one();
        worker.join();
    }

private:
    static constexpr size_t MaxPending = 256;
    // The worker sleeps until this many wait (or until finish), not woken for every file.
    static constexpr size_t WakeAt = 32;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (pending.empty()) {
                if (stopping)
                    return;
                work.wait(lock, [this] { return stopping || pending.size() >= WakeAt; });
                continue;
            }
            const int fd = pending.front();
            pending.pop_front();
            roomLeft.notify_one();
            lock.unlock();
            ::close(fd);
            lock.lock();
        }
    }

    std::mutex mutex;
    std::condition_variable work;
    std::condition_variable roomLeft;
    std::deque<int> pending;
    std::thread worker;
    bool stopping = false;
};

Releaser &releaser()
{
    static Releaser instance;
    return instance;
}
#endif

} // namespace

namespace fileops {

bool lastCopyWasLocked()
{
    return copyLocked;
}

#ifndef Q_OS_WIN

bool copyFileData(const QString &source, const QString &destination, int mode, QString &error)
{
    copyLocked = false;
    const QByteArray target = native(destination);
    if (isLinkAt(native(source)))
        return copyLink(native(source), target, error);
    // Opened with O_TRUNC, a link standing there would have its target written.
    if (isLinkAt(target))
        ::unlink(target.constData());
    Fd in(::open(native(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat info;
    if (in.get() < 0 || ::fstat(in.get(), &info) != 0) {
        error = fileops::systemReason(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = notARegularFile();
        return false;
    }
    const mode_t wanted = mode >= 0 ? static_cast<mode_t>(mode) : (info.st_mode & 07777);
    // Made new with its mode where the umask leaves that whole; an older file there keeps its own mode
    // through the truncation, so it gets the mode set.
    bool modeSet = (wanted & processUmask()) == 0;
    Fd out(modeSet ? ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, wanted) : -1);
    if (out.get() < 0) {
        modeSet = false;
        out.reset(::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    }
    if (out.get() < 0) {
        copyLocked = isLockError(errno);
        error = fileops::systemReason(errno);
        return false;
    }
    int failure = 0;
    if (!copyBytes(in.get(), out.get(), info.st_size, failure) ||
        (!modeSet && ::fchmod(out.get(), wanted) != 0 && (failure = errno)) ||
        (out.close() != 0 && (failure = errno))) {
        error = fileops::systemReason(failure);
        return false;
    }
    return true;
}

EntryKind entryKind(const QString &path, int *mode)
{
    if (mode)
        *mode = -1;
    struct stat info;
    if (::lstat(native(path).constData(), &info) != 0)
        return EntryKind::Missing;
    if (S_ISLNK(info.st_mode))
        return EntryKind::Link;
    if (!S_ISREG(info.st_mode))
        return EntryKind::Other;
    if (mode)
        *mode = static_cast<int>(info.st_mode & 07777);
    return EntryKind::File;
}

int modeForNewFile(const QString &contentPath)
{
    const mode_t mask = processUmask();
    char head[4] = {};
    bool executable = false;
    Fd in(::open(native(contentPath).constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() >= 0) {
        const ssize_t n = ::read(in.get(), head, sizeof head);
        executable = (n >= 2 && head[0] == '#' && head[1] == '!') ||
                     (n == 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F');
    }
    return static_cast<int>((executable ? 0777 : 0666) & ~mask);
}

RenameResult renameOver(const QString &from, const QString &to, QString &error)
{
    if (::rename(native(from).constData(), native(to).constData()) == 0)
        return RenameResult::Done;
    const int failure = errno;
    error = fileops::systemReason(failure);
    return isLockError(failure) ? RenameResult::Locked : RenameResult::Failed;
}

RenameResult replaceFile(const QString &from, const QString &to, QString &error)
{
    // Held open, the file written over is not freed by the rename but when the worker closes it.
    const int old = ::open(native(to).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const RenameResult result = renameOver(from, to, error);
    if (old >= 0)
        releaser().release(old);
    return result;
}

void waitForReplacedFiles()
{
    releaser().finish();
}

RenameResult removeFileEntry(const QString &path, QString &error)
{
    if (::unlink(native(path).constData()) == 0)
        return RenameResult::Done;
    const int failure = errno;
    error = fileops::systemReason(failure);
    return isLockError(failure) ? RenameResult::Locked : RenameResult::Failed;
}

bool holdSameEntry(const QString &first, const QString &second)
{
    const EntryKind firstKind = entryKind(first);
    const EntryKind secondKind = entryKind(second);
    if (firstKind == EntryKind::Link || secondKind == EntryKind::Link) {
        QByteArray firstTarget;
        QByteArray secondTarget;
        return firstKind == secondKind && readLinkText(native(first), firstTarget) &&
               readLinkText(native(second), secondTarget) && firstTarget == secondTarget;
    }
    return firstKind == EntryKind::File && secondKind == EntryKind::File && haveSameContent(first, second);
}

namespace {

bool makeOneFolder(const QString &path, QString &error)
{
    if (::mkdir(native(path).constData(), 0777) == 0)
        return true;
    error = lastSystemReason();
    return false;
}

} // namespace

bool linkOrCopy(const QString &source, const QString &destination, QString &error)
{
    ::unlink(native(destination).constData());
    // A hard link to a symbolic link is one on Linux, but not on every system: a link is made anew.
    if (!isLinkAt(native(source)) && ::link(native(source).constData(), native(destination).constData()) == 0)
        return true;
    return copyFileData(source, destination, -1, error);
}

qint64 freeInodesOf(const QString &path)
{
    struct statvfs info;
    if (::statvfs(native(path).constData(), &info) != 0 || info.f_files == 0)
        return -1;
    return static_cast<qint64>(info.f_favail);
}

bool syncFileSystemOf(const QString &path, QString *reason)
{
    Fd fd(::open(native(path).constData(), O_RDONLY | O_CLOEXEC));
    if (fd.get() >= 0 && ::syncfs(fd.get()) == 0)
        return true;
    return failedWith(reason);
}

bool syncsWholeFileSystems()
{
    return true;
}

bool syncFile(const QString &path, QString *reason)
{
    Fd file(::open(native(path).constData(), O_RDONLY | O_CLOEXEC));
    if (file.get() >= 0 && ::fsync(file.get()) == 0)
        return true;
    return failedWith(reason);
}

bool syncFileAndFolder(const QString &path, QString *reason)
{
    // A symbolic link has no content of its own: only the folder entry naming it.
    if (!isLinkAt(native(path))) {
        Fd file(::open(native(path).constData(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0 || ::fsync(file.get()) != 0)
            return failedWith(reason);
    }
    Fd folder(::open(native(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0 || ::fsync(folder.get()) != 0)
        return failedWith(reason);
    return true;
}

#else

namespace {

std::wstring wide(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

bool makeOneFolder(const QString &path, QString &error)
{
    if (CreateDirectoryW(wide(path).c_str(), nullptr))
        return true;
    error = lastSystemReason();
    return false;
}

bool isLockError(DWORD error)
{
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

} // namespace

bool copyFileData(const QString &source, const QString &destination, int mode, QString &error)
{
    copyLocked = false;
    // CopyFileW keeps no sync per file and overwrites the destination.
    if (!CopyFileW(wide(source).c_str(), wide(destination).c_str(), FALSE)) {
        copyLocked = isLockError(GetLastError());
        error = lastSystemReason();
        return false;
    }
    if (mode >= 0)
        QFile::setPermissions(destination, QFile::Permissions(mode));
    return true;
}

EntryKind entryKind(const QString &path, int *mode)
{
    // QFileInfo takes a .lnk shortcut for a link; to us it is a file like any other, copied as its bytes.
    const QFileInfo info(path);
    if (mode)
        *mode = info.isFile() ? int(info.permissions()) : -1;
    return info.isFile() ? EntryKind::File : info.exists() ? EntryKind::Other : EntryKind::Missing;
}

int modeForNewFile(const QString &)
{
    return -1;
}

RenameResult renameOver(const QString &from, const QString &to, QString &error)
{
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return RenameResult::Done;
    const DWORD failure = GetLastError();
    error = lastSystemReason();
    return isLockError(failure) ? RenameResult::Locked : RenameResult::Failed;
}

RenameResult replaceFile(const QString &from, const QString &to, QString &error)
{
    return renameOver(from, to, error);
}

void waitForReplacedFiles() {}

RenameResult removeFileEntry(const QString &path, QString &error)
{
    if (DeleteFileW(wide(path).c_str()))
        return RenameResult::Done;
    const DWORD failure = GetLastError();
    error = lastSystemReason();
    return isLockError(failure) ? RenameResult::Locked : RenameResult::Failed;
}

bool holdSameEntry(const QString &first, const QString &second)
{
    return entryKind(first) == EntryKind::File && entryKind(second) == EntryKind::File &&
           haveSameContent(first, second);
}

bool linkOrCopy(const QString &source, const QString &destination, QString &error)
{
    QFile::remove(destination);
    return copyFileData(source, destination, -1, error);
}

qint64 freeInodesOf(const QString &)
{
    return -1;
}

bool syncFileSystemOf(const QString &, QString *)
{
    // No whole-volume flush without administrator rights: callers flush each file instead.
    return true;
}

bool syncsWholeFileSystems()
{
    return false;
}

bool syncFile(const QString &path, QString *reason)
{
    return syncFileAndFolder(path, reason);
}

bool syncFileAndFolder(const QString &path, QString *reason)
{
    // FlushFileBuffers needs write access; FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened at all.
    // NTFS journals the folder entries themselves, so there is no second flush for the entry naming path.
    HANDLE handle =
        CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return failedWith(reason);
    const bool flushed = FlushFileBuffers(handle);
    if (!flushed)
        failedWith(reason);
    CloseHandle(handle);
    return flushed;
}

#endif

bool isFileOrLink(const QString &path)
{
    const EntryKind kind = entryKind(path);
    return kind == EntryKind::File || kind == EntryKind::Link;
}

bool isWalkedFolder(const QString &path)
{
    return entryKind(path) == EntryKind::Other && QFileInfo(path).isDir();
}

bool makeFolder(const QString &path, QString &error)
{
    if (QDir().mkpath(path))
        return true;
    // mkpath says no more than false: the topmost missing folder of path (its parent stands, as a folder
    // or as anything else) is made once more for the system's reason.
    QString failing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    for (QString parent = QFileInfo(failing).absolutePath();
         parent != failing && entryKind(parent) == EntryKind::Missing; parent = QFileInfo(failing).absolutePath())
        failing = parent;
    if (!makeOneFolder(failing, error))
        return false;
    if (QDir().mkpath(path))
        return true;
    error = lastSystemReason();
    return false;
}

bool writeFileDurably(const QString &path, const QByteArray &content, QString &error)
{
    const QString staged = path + texts::StagedSuffix;
    QFile file(staged);
    error.clear();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size() ||
        !file.flush())
        error = file.errorString();
    file.close();
    // The content is durable before the name points at it, the folder entry after the rename. Each step that
    // fails says why in error.
    const QString notDurable = QStringLiteral("cannot make it durable: ");
    QString reason;
    if (error.isEmpty() && !syncFile(staged, &reason))
        error = notDurable + reason;
    const bool renamed = error.isEmpty() && renameOver(staged, path, error) == RenameResult::Done;
    if (renamed && !syncFileAndFolder(path, &reason))
        error = notDurable + reason;
    if (!error.isEmpty()) {
        QFile::remove(staged);
        return false;
    }
    return true;
}

} // namespace fileops
