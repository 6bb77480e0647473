// An installed file's bytes, mapped read-only and whole, so that a large file is read where the system keeps it,
// with no copy. On Windows it is opened with every share mode: the host program may run, write or rename its own
// files meanwhile, and none can cut a mapped file short. Elsewhere a file cut short by another program while it is
// mapped would stop this process at the first lost byte; the installed files are the release's, which only the
// apply is meant to rewrite.
#pragma once

#include <QString>

class ReadOnlyFileMapping
{
public:
    ReadOnlyFileMapping() = default;
    ~ReadOnlyFileMapping();
    ReadOnlyFileMapping(const ReadOnlyFileMapping &) = delete;
    ReadOnlyFileMapping &operator=(const ReadOnlyFileMapping &) = delete;

    // Maps the regular file at path (no link, no folder) of at most maxBytes; false when there is none or it
    // cannot be mapped.
    bool map(const QString &path, qint64 maxBytes);
    void unmap();

    const char *data() const { return bytes; }
    qint64 size() const { return length; }

private:
    const char *bytes = nullptr;
    qint64 length = 0;
#ifdef Q_OS_WIN
    void *view = nullptr;
#endif
};
