// Where a transport puts the bytes of the file it fetches: one body at a time, told where it starts and how long
// it says it is, refused at the first byte that breaks a rule.
#pragma once

#include <QByteArray>
#include <QString>

// How a body fared; anything but Stored ends the attempt.
enum class BodyVerdict {
    Stored,
    TooLarge,    // more bytes than announced, or than [Update] MaxFileSize when nothing was announced
    Short,       // ended before the announced length
    NoSpace,     // the disk would keep less than its reserve free
    Refused,     // the signed release check refused it
    WriteFailed, // the disk did not take it
    WrongDigest, // whole, but not the listed file
};

// True when another attempt may bring a sound body: what was cut off may come whole next time, and a write
// that failed (a file held by a virus scanner) may go through.
inline bool mayTryAgain(BodyVerdict verdict)
{
    return verdict == BodyVerdict::Short || verdict == BodyVerdict::WriteFailed;
}

struct BodyStart
{
    qint64 offset = 0;  // the first byte of the file that the body carries: 0, or the bytes already on disk
    qint64 length = -1; // the bytes the sender announces for this body; -1 when it announces none
    // The sender offers ranges for this file and names its version: a later attempt may ask for the rest only.
    bool resumable = false;
    QByteArray validator;
};

class BodySink
{
public:
    virtual ~BodySink() = default;
    // A body of the file begins. offset 0 starts the file afresh; any other must continue the bytes on disk.
    virtual BodyVerdict beginBody(const BodyStart &start) = 0;
    virtual BodyVerdict appendBody(const QByteArray &bytes) = 0;
    // The sender says the body is whole: it is checked and, when sound, put in place under its own name.
    virtual BodyVerdict endBody() = 0;
    // Why the last verdict was not Stored, naming the file.
    virtual QString refusalText() const = 0;
};
