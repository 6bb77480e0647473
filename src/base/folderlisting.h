// The one folder listing behind every walk of the tool: immediate folders and files, no "." or "..",
// hidden and system entries left out.
#pragma once

#include <QFileInfoList>
#include <QString>

enum class ListingOrder {
    ByName,           // case-sensitive name order
    ByNameIgnoreCase, // name order ignoring case
    Unsorted,         // as the file system returns them
};

// Which symbolic links a listing holds.
enum class LinkListing {
    Resolved, // those that point at a folder or a file (listed as what they point at)
    Every,    // also those that point at nothing: a saved link is one whatever its target (Linux only)
};

QFileInfoList listFolder(const QString &folder, ListingOrder order, LinkListing links = LinkListing::Resolved);
