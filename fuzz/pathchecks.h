// The check that the decoders' targets share: a file named by the server lands inside the temporary folder.
#pragma once

#include <QString>

// When the file writer accepts path and name, the file it writes lies inside its temporary folder,
// also as Windows reads the path (a backslash separates too). Aborts otherwise.
void checkWriterDestination(const QString &filePath, const QString &fileName);
