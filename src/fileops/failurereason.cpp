#include "fileops/failurereason.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#endif

namespace fileops {

QString systemReason(int code)
{
#ifdef Q_OS_WIN
    wchar_t *text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    QString reason = length > 0 ? QString::fromWCharArray(text, static_cast<int>(length)).trimmed() : QString();
    LocalFree(text);
    if (reason.endsWith(QLatin1Char('.')))
        reason.chop(1);
    // The number too: the text is in the user's language, the number is what a search finds.
    return reason.isEmpty() ? QStringLiteral("Windows error %1").arg(code)
                            : reason + QStringLiteral(", Windows error %1").arg(code);
#else
    return QString::fromLocal8Bit(std::strerror(code));
#endif
}

QString lastSystemReason()
{
#ifdef Q_OS_WIN
    return systemReason(static_cast<int>(GetLastError()));
#else
    return systemReason(errno);
#endif
}

QString notARegularFile()
{
    return QStringLiteral("not a regular file");
}

QString withReason(const QString &message, const QString &reason)
{
    if (reason.isEmpty())
        return message;
    return message + QStringLiteral(" (") + reason + QLatin1Char(')');
}

} // namespace fileops
