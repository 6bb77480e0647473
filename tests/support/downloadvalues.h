// The download layer's values in tests: as columns of test tables and signal spies, and by name in a failed
// comparison.
#pragma once

#include "download/bodysink.h"
#include "download/downloadprogress.h"

#include <QMetaType>

Q_DECLARE_METATYPE(BodyVerdict)
Q_DECLARE_METATYPE(DownloadOutcome::Status)
Q_DECLARE_METATYPE(DownloadProgress)
Q_DECLARE_METATYPE(DownloadOutcome)

const char *nameOf(BodyVerdict verdict);
const char *nameOf(DownloadOutcome::Status status);

// For QCOMPARE (found by argument-dependent lookup); the caller frees the text, as QTest does.
char *toString(BodyVerdict verdict);
char *toString(DownloadOutcome::Status status);
