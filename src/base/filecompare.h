// Byte-for-byte comparison of two files, read in chunks so that large files stay out of memory.
#pragma once

#include <QString>

// False when either file cannot be read.
bool haveSameContent(const QString &first, const QString &second);
