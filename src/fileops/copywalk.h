// The one recursive copy of the file operations, and the backup walk of one downloaded folder.
#pragma once

#include "base/folderlisting.h"

#include <QString>

namespace fileops {

// Whether each step of a copy is written to the log (the replace step) or only its result counts
// (the rollback's copy-back, which reports through the caller's error text).
enum class CopyLogging {
    EachStep,
    Quiet,
};

// Copies one file over destination, creating its folder and deleting a file of the same name first.
bool copyFile(const QString &source, const QString &destination, CopyLogging logging);

// Copies every listed entry of source into destination (made when missing), in the given order, replacing
// files of the same name; stops at the first failure.
bool copyTree(const QString &source, const QString &destination, ListingOrder order, CopyLogging logging);

// For every file of the downloaded folder source, saves the installed file of the same relative path below
// installed to the same path below backup; a backup that is already there is kept.
void backupTree(const QString &source, const QString &installed, const QString &backup);

} // namespace fileops
