/*
 * Swaps the buffers behind std::cout and std::cerr for in-memory ones while the object lives, so
 * the text is kept instead of printed. Output that bypasses these two streams, such as printf, is
 * not seen. Nested captures must end in reverse order, since each one puts back the buffers it
 * found.
 */
#include "support/consolelogcapture.h"

#include <iostream>
#include <sstream>

struct ConsoleLogCapture::Streams
{
    std::ostringstream out;
    std::ostringstream err;
    std::streambuf *previousOut = nullptr;
    std::streambuf *previousErr = nullptr;
};

ConsoleLogCapture::ConsoleLogCapture() : streams(std::make_unique<Streams>())
{
    streams->previousOut = std::cout.rdbuf(streams->out.rdbuf());
    streams->previousErr = std::cerr.rdbuf(streams->err.rdbuf());
}

ConsoleLogCapture::~ConsoleLogCapture()
{
    // Must run before streams is freed, or std::cout and std::cerr would go on writing into
    // destroyed buffers.
    std::cout.rdbuf(streams->previousOut);
    std::cerr.rdbuf(streams->previousErr);
}

QStringList ConsoleLogCapture::lines() const
{
    const QString text = QString::fromStdString(streams->out.str()) + QString::fromStdString(streams->err.str());
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList ConsoleLogCapture::messages(const QString &prefix) const
{
    QStringList found;
    const QStringList all = lines();
    for (const QString &line : all) {
        if (line.startsWith(prefix))
            found.append(line.mid(prefix.size()));
    }
    return found;
}

void ConsoleLogCapture::clear()
{
    streams->out.str(std::string());
    streams->err.str(std::string());
}

bool saysWhy(const QString &message, const QString &head, const QString &linuxReason)
{
#ifdef Q_OS_WIN
    // The wording varies here, so the size check below just asks for a reason that is not empty: "
    // (" and ")" already take three characters.
    Q_UNUSED(linuxReason)
    return message.startsWith(head + QStringLiteral(" (")) && message.endsWith(QLatin1Char(')')) &&
           message.size() > head.size() + 3;
#else
    return message == head + QStringLiteral(" (") + linuxReason + QLatin1Char(')');
#endif
}
