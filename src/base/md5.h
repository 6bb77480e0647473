// MD5 through OpenSSL's libcrypto, whose assembler code is faster than Qt's portable one, so that a file is
// verified at the pace it arrives or is read.
#pragma once

#include "base/backgrounddigest.h"

#include <QByteArray>

#include <memory>

// Streams data into an MD5 digest (BackgroundDigest runs one on its worker). A failed libcrypto call makes the
// digest empty, which matches no listed file.
class Md5 : public StreamHash
{
public:
    Md5();
    ~Md5() override;
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;

    void reset() override;
    void addData(const char *data, qint64 size);
    void addData(const QByteArray &data) override { addData(data.constData(), data.size()); }
    // The 16-byte digest; the object starts afresh afterwards.
    QByteArray result() override;

private:
    struct State;
    std::unique_ptr<State> state;
};
