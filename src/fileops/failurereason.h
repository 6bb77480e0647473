// The system's reason for a failed file operation, and the one way a failure message carries it.
#pragma once

#include <QString>

namespace fileops {

// The system's text for an error code: an errno value on Linux, a GetLastError() value on Windows.
QString systemReason(int code);

// The system's text for the last failed call on this thread (errno, GetLastError()).
QString lastSystemReason();

// The reason for an entry that is no regular file where one is needed (a folder, a device).
QString notARegularFile();

// message, then the reason in parentheses: "文件复制失败:<a>-><b> (No space left on device)". message alone
// when there is no reason to give.
QString withReason(const QString &message, const QString &reason);

} // namespace fileops
