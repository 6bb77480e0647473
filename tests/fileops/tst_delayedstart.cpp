// The delayed start's batch script: its name, its lines and their encoding.
#include "fileops/delayedstart.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtTest>

// These tests check the script as plain data first: its path from a time value, its exact bytes,
// and its lines before encoding. The Windows test then calls startDelayed itself, with script
// names already taken.
class TestDelayedStart : public QObject
{
    Q_OBJECT

private slots:
    void scriptIsNamedAfterTheTime()
    {
        // The milliseconds go into the name as they are, without padding, as the second case with
        // 7 shows.
        QCOMPARE(delayedStartScriptPath(1700000000123), QDir::tempPath() + "/delay_start_1700000000123.bat");
        QCOMPARE(delayedStartScriptPath(7), QDir::tempPath() + "/delay_start_7.bat");
    }

    void scriptTextIsGbkWithCrLf()
    {
        const QByteArray text = delayedStartScriptText("C:/Program Files/应用/主程序.exe", {"a b"}, "C:/T/d.bat");
        // The replacement works on raw bytes and can't damage a character: the second byte of a
        // GBK pair is 0x40 or higher, so 0x2F is always a real slash.
        const QByteArray gbkPath = QByteArray::fromHex("d3a6d3c32fd6f7b3ccd0f22e657865").replace('/', '\\');
        const QByteArray expected = "@echo off\r\n"
                                    "echo Starting in 1 second...\r\n"
                                    "timeout /t 1 /nobreak >nul\r\n"
                                    "\"C:\\Program Files\\" +
                                    gbkPath +
                                    "\" \"a b\"\r\n"
                                    "del \"C:\\T\\d.bat\"\r\n";
        QCOMPARE(text, expected);
    }

    void scriptDoublesEveryPercent()
    {
        // cmd.exe expands %NAME% in a script; "%%" is a plain "%".
        const QStringList lines =
            delayedStartScriptLines("C:/a%PATH%b/x%.exe", {"50%", "%1"}, "C:/Users/%USER%/delay_start_1.bat");
        // Index 3 is the program line, after the echo switch, the message and the timeout; index 4
        // deletes the script. "%1" must become "%%1", or cmd.exe would put the script's own first
        // argument there.
        QCOMPARE(lines.at(3), QString("\"C:\\a%%PATH%%b\\x%%.exe\" \"50%%\" \"%%1\""));
        QCOMPARE(lines.at(4), QString("del \"C:\\Users\\%%USER%%\\delay_start_1.bat\""));
    }

#ifdef Q_OS_WIN
    void scriptOfTheSameMillisecondIsLeftAlone()
    {
        // Another update.exe's scripts for every millisecond of the next moments.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        QStringList others;
        for (qint64 ms = now; ms < now + 300; ++ms) {
            QFile other(delayedStartScriptPath(ms));
            // A script that was already there isn't added to the list, so the clean-up below
            // doesn't remove it.
            if (other.exists())
                continue;
            QVERIFY(other.open(QIODevice::WriteOnly));
            other.write("another installation's start");
            others.append(other.fileName());
        }
        // The program doesn't exist, so a script that does run has nothing to launch.
        startDelayed(QDir::tempPath() + QStringLiteral("/no-such-program.exe"), {});
        for (const QString &other : qAsConst(others)) {
            QFile file(other);
            // Opening fails if a script was deleted, and the comparison fails if it was
            // overwritten.
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("another installation's start"));
            file.close();
            file.remove();
        }
    }
#endif
};

QTEST_GUILESS_MAIN(TestDelayedStart)
#include "tst_delayedstart.moc"
