/*
 * Maps one regular file read-only into memory and hands out its bytes and length. map() drops any
 * earlier mapping, checks path, size and type, then maps the whole file. A successful map() leaves
 * bytes non-null, for an empty file too, and length above zero only for a real mapping, which
 * unmap() relies on.
 */
#include "base/filemapping.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <QDir>

#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// An empty file maps to nothing; its bytes are this.
const char NoBytes[1] = {0};

} // namespace

ReadOnlyFileMapping::~ReadOnlyFileMapping()
{
    unmap();
}

bool ReadOnlyFileMapping::map(const QString &path, qint64 maxBytes)
{
    // Pointers from an earlier data() call end here, even when the new path then fails.
    unmap();
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        return false;
#ifdef Q_OS_WIN
    HANDLE file = CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size;
    // Size is taken from the open handle, so the limit applies to the very file that gets mapped.
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart <= maxBytes;
    if (ok && size.QuadPart == 0) {
        bytes = NoBytes;
    } else if (ok) {
        // The view keeps the file mapped after both handles are closed.
        HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (section) {
            view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
            CloseHandle(section);
        }
        ok = view != nullptr;
        if (ok) {
            bytes = static_cast<const char *>(view);
            length = size.QuadPart;
        }
    }
    CloseHandle(file);
    return ok;
#else
    const int file = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file < 0)
        return false;
    struct stat status;
    // Type and size are checked again on the descriptor, since the name may lead to another file
    // than it did at the check above.
    bool ok = ::fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= maxBytes;
    // mmap refuses a length of zero, so an empty file succeeds without a mapping.
    if (ok && status.st_size == 0) {
        bytes = NoBytes;
    } else if (ok) {
        void *mapped = ::mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, file, 0);
        ok = mapped != MAP_FAILED;
        if (ok) {
            bytes = static_cast<const char *>(mapped);
            length = status.st_size;
        }
    }
    ::close(file);
    return ok;
#endif
}

void ReadOnlyFileMapping::unmap()
{
    // NoBytes comes with length 0 and was never mapped, so it must not reach the system's unmap
    // call.
    if (length > 0) {
#ifdef Q_OS_WIN
        UnmapViewOfFile(view);
        view = nullptr;
#else
        ::munmap(const_cast<char *>(bytes), static_cast<size_t>(length));
#endif
    }
    bytes = nullptr;
    length = 0;
}
