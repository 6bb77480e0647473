// Real file trees for the file-operation tests: build one from a table, read one back as a table.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// Relative path -> content; a path ending in "/" stands for a folder (empty or not).
using FileTree = QMap<QString, QByteArray>;

// Writes every entry of tree below root (folders created as needed).
void writeTree(const QString &root, const FileTree &tree);

// Everything below root, hidden entries included: files with their content, every folder as "path/".
FileTree readTree(const QString &root);
