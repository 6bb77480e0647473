// The controller's file-operation manager: the rollback's copy-back and its error text.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class CFileOperationManager : public QObject
{
    Q_OBJECT

public:
    explicit CFileOperationManager(QObject *parent = nullptr);

    bool isReady() const;

    // Copies every listed entry of source into destination, replacing files of the same name.
    bool copyDirectory(const QString &source, const QString &destination);

    // Restores the named entries (all top-level entries when the list is empty) of backup into target;
    // stops at the first failure with lastError set.
    bool rollbackDirectory(const QString &backup, const QString &target, QStringList entries);

    QString lastErrorText() const { return lastError; }

private:
    QString lastError;
};
