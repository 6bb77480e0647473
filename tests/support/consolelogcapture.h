// Captures what the logging facade prints while no logger is set up ("[INFO] text" lines on standard
// output, "[ERROR] text" on standard error), for tests that check log texts.
#pragma once

#include <QString>
#include <QStringList>

#include <iosfwd>
#include <memory>

class ConsoleLogCapture
{
public:
    ConsoleLogCapture();
    ~ConsoleLogCapture();
    ConsoleLogCapture(const ConsoleLogCapture &) = delete;
    ConsoleLogCapture &operator=(const ConsoleLogCapture &) = delete;

    // Every captured line so far, standard output's before standard error's, e.g. "[WARN] text".
    QStringList lines() const;
    // The captured lines of one level prefix ("[DEBUG] ", "[INFO] ", "[WARN] ", "[ERROR] "), without it.
    QStringList messages(const QString &prefix) const;
    QStringList infos() const { return messages(QStringLiteral("[INFO] ")); }
    QStringList warnings() const { return messages(QStringLiteral("[WARN] ")); }
    QStringList errors() const { return messages(QStringLiteral("[ERROR] ")); }
    QStringList debugs() const { return messages(QStringLiteral("[DEBUG] ")); }
    void clear();

private:
    struct Streams;
    std::unique_ptr<Streams> streams;
};

// Whether message is head followed by the system's reason in parentheses, as the file operations log a
// failure: on Linux exactly linuxReason (strerror in the C locale), on Windows any reason (worded in the
// language of the machine).
bool saysWhy(const QString &message, const QString &head, const QString &linuxReason);
