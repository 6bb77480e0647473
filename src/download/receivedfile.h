// One file of a download on its way into the temporary folder: written to "<name>.part" as it arrives, held to
// its announced length, the free-space reserve and the signed release, hashed on the way, and renamed to its
// name once it is whole and its digest is the listed one.
#pragma once

#include "base/backgrounddigest.h"
#include "download/bodysink.h"
#include "fileops/downloadguard.h"

#include <QFile>
#include <QString>

#include <memory>

class ReleaseCheck;

class ReceivedFile : public BodySink
{
public:
    struct Expectation
    {
        QString localPath;        // where the file lands
        QString checkedPath;      // its path as the signed release lists it
        QString md5;              // lowercase hex digest to match; empty when the listing names none
        qint64 maxFileSize = 0;   // the bound of a body that announces no length
        qint64 maxBodyBytes = -1; // the bound of any body, whatever it announces; -1: none
        QString spaceFolder;      // the folder whose disk keeps the reserve; empty: no reserve is kept
        // Written under its own name from the first byte, not as "<name>.part": for a file that nothing checks
        // at its end, in a temporary folder of its own, where a broken one is removed all the same.
        bool inPlace = false;
        // Made from a patch: the signed release check refuses it without failing, so that the whole file may
        // follow.
        bool tentative = false;
    };

    // What the files of one download share, so that each file does not start its own: the watch of the free
    // space (it looks at the disk only now and then) and the MD5 worker thread.
    struct Shared
    {
        fileops::DiskSpaceGuard space;
        BackgroundDigest md5;
        Shared();
    };

    // check (not owned) may be null or inactive: then nothing is verified against a signed release. shared (not
    // owned) may be null: then the file has its own.
    ReceivedFile(const Expectation &expectation, ReleaseCheck *check, Shared *shared = nullptr);
    ~ReceivedFile() override;
    ReceivedFile(const ReceivedFile &) = delete;
    ReceivedFile &operator=(const ReceivedFile &) = delete;

    BodyVerdict beginBody(const BodyStart &start) override;
    BodyVerdict appendBody(const QByteArray &bytes) override;
    BodyVerdict endBody() override;
    // For a producer that writes the body itself (a patch's decoder): after beginBody with a length, the part
    // made that long on disk and mapped for writing into room, so that the bytes reach the file with no copy.
    // They count once appendWritten names them, in order and held to the same rules as appended bytes.
    BodyVerdict mapBody(char *&room);
    BodyVerdict appendWritten(qint64 count);
    // The file's bytes on disk so far.
    qint64 bytesStored() const { return stored; }
    QString refusalText() const override { return failure; }
    // The refusal as the log keeps it: for a wrong digest, with both digests.
    QString logText() const { return detail.isEmpty() ? failure : detail; }

    BodyVerdict verdict() const { return lastVerdict; }
    bool isComplete() const { return complete; }
    // Drops the bytes on disk, so that the next body starts the file afresh.
    void startAfresh();
    // Removes the unfinished part; a file already put in place stays.
    void discard();
    QString localPath() const { return expected.localPath; }
    static QString partPathOf(const QString &localPath);

private:
    bool openPart();
    bool putInPlace();
    bool isChecking() const;
    BodyVerdict refuse(BodyVerdict verdict, const QString &text);
    BodyVerdict writeFailed();
    BodyVerdict admit(const QByteArray &bytes);
    void unmapBody();

    Expectation expected;
    ReleaseCheck *releaseCheck;
    QFile part;
    uchar *mapped = nullptr;     // the part's bytes while a producer writes them
    std::unique_ptr<Shared> own; // when none is shared
    fileops::DiskSpaceGuard &space;
    BackgroundDigest *digest; // only when a digest is listed
    qint64 stored = 0;
    qint64 bodyReceived = 0;
    qint64 bodyLimit = 0;
    qint64 shownLimit = 0; // the bound as a refusal names it
    qint64 announced = -1;
    bool complete = false;
    bool partMayHoldBytes = false; // a write failed part-way: what reached the part is not counted
    BodyVerdict lastVerdict = BodyVerdict::Stored;
    QString failure;
    QString detail;
};
