// The recursive copies of the file operations, and the backup walk of one downloaded folder.
#pragma once

#include "base/folderlisting.h"
#include "fileops/durablefile.h"

#include <QString>

#include <functional>

namespace fileops {

// Whether each step of a copy is written to the log (the replace step) or only its result counts
// (the rollback's copy-back, which reports through the caller's error text).
enum class CopyLogging {
    EachStep,
    Quiet,
};

// Runs step (a file operation on path) until it is Done; one that finds path Locked is run again after growing
// waits ([Apply] ReplaceTries, ReplaceRetryMs), each wait logged with error. false once it Failed or the tries are
// spent, error as step left it.
bool retryWhileLocked(const QString &path, QString &error, const std::function<RenameResult()> &step);

// Writes content beside destination and renames it over destination, so that destination is never half
// written; a replaced file keeps its mode. A destination that is locked is tried again with growing waits
// ([Apply] ReplaceTries, ReplaceRetryMs), each wait logged. bLink puts a second name for content there
// instead of a copy where the file system allows it.
bool putInPlace(const QString &content, const QString &destination, QString &error, bool bLink);

// Copies one file over destination (through putInPlace), creating its folder first. A symbolic link standing
// at destination is replaced, never written through. On failure reason (when not null) takes the system's
// reason.
bool copyFile(const QString &source, const QString &destination, CopyLogging logging, QString *reason = nullptr);

// Copies every listed entry of source into destination (made when missing), in the given order, replacing
// files of the same name; stops at the first failure, with its reason as copyFile. A symbolic link of source
// is copied as a link.
bool copyTree(const QString &source, const QString &destination, ListingOrder order, CopyLogging logging,
              QString *reason = nullptr);

// Saves installed at backup unless a backup is there already; a failed copy is logged with both names and
// the reason. A symbolic link is saved as a link (copyFileData).
bool backupFile(const QString &installed, const QString &backup);

// For every file of the downloaded folder source, saves the installed file or symbolic link of the same
// relative path below installed to the same path below backup; a backup that is already there is kept.
// false at the first installed entry that cannot be saved.
bool backupTree(const QString &source, const QString &installed, const QString &backup);

} // namespace fileops
