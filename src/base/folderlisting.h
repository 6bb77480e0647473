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

QFileInfoList listFolder(const QString &folder, ListingOrder order);
