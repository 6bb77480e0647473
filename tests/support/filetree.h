// Real file trees for the file-operation tests: build one from a table, read one back as a table.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

// Relative path -> content; a path ending in "/" stands for a folder (empty or not), a content made by
// symlinkTo for a symbolic link.
using FileTree = QMap<QString, QByteArray>;

// The content that stands for a symbolic link with this target text, as it is stored (relative or absolute,
// existing or not). Linux only: on Windows a link is written as a .lnk shortcut and read back as a file.
QByteArray symlinkTo(const QString &target);

// Writes every entry of tree below root (folders created as needed).
void writeTree(const QString &root, const FileTree &tree);

// Everything below root, hidden entries included: files with their content, every folder as "path/", every
// symbolic link as symlinkTo its target text (never followed, so a link to a folder is no folder here).
FileTree readTree(const QString &root);

// Every entry below root (hidden ones too), as sorted relative paths; folders without a trailing "/".
QStringList entriesBelow(const QString &root);
