/*
 * Gives test failures readable names for the download enums: QCOMPARE calls toString, which copies
 * the text that nameOf picks.
 */
#include "support/downloadvalues.h"

#include <QByteArray>

const char *nameOf(BodyVerdict verdict)
{
    switch (verdict) {
    case BodyVerdict::Stored:
        return "Stored";
    case BodyVerdict::TooLarge:
        return "TooLarge";
    case BodyVerdict::Short:
        return "Short";
    case BodyVerdict::NoSpace:
        return "NoSpace";
    case BodyVerdict::Refused:
        return "Refused";
    case BodyVerdict::WriteFailed:
        return "WriteFailed";
    case BodyVerdict::WrongDigest:
        return "WrongDigest";
    }
    // Reached just for a value outside the enumerators. The switch has no default, so compilers
    // can warn when a new enumerator lacks a name.
    return "?";
}

const char *nameOf(DownloadOutcome::Status status)
{
    switch (status) {
    case DownloadOutcome::Downloaded:
        return "Downloaded";
    case DownloadOutcome::Failed:
        return "Failed";
    case DownloadOutcome::Cancelled:
        return "Cancelled";
    case DownloadOutcome::Refused:
        return "Refused";
    }
    return "?";
}

char *toString(BodyVerdict verdict)
{
    // QTest releases the text with delete[], so it needs a qstrdup copy; the literal itself must
    // not be handed out.
    return qstrdup(nameOf(verdict));
}

char *toString(DownloadOutcome::Status status)
{
    return qstrdup(nameOf(status));
}
