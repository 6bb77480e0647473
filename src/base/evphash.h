// MD5 and SHA-256 through OpenSSL's libcrypto, whose assembler code (and the processor's SHA instructions, where
// there are any) is faster than Qt's and libsodium's portable code, so that a file is verified at the pace it
// arrives or is read.
#pragma once

#include "base/backgrounddigest.h"

#include <QByteArray>

#include <memory>

// Streams data into a libcrypto digest (BackgroundDigest runs one on its worker). A failed libcrypto call makes
// the digest empty, which matches no listed file.
class EvpHash : public StreamHash
{
public:
    enum class Algorithm {
        Md5,
        Sha256,
    };

    explicit EvpHash(Algorithm algorithm);
    ~EvpHash() override;
    EvpHash(const EvpHash &) = delete;
    EvpHash &operator=(const EvpHash &) = delete;

    void reset() override;
    void addData(const char *data, qint64 size);
    void addData(const QByteArray &data) override { addData(data.constData(), data.size()); }
    // The digest (16 bytes for MD5, 32 for SHA-256); the object starts afresh afterwards.
    QByteArray result() override;

private:
    struct State;
    std::unique_ptr<State> state;
};

class Md5 final : public EvpHash
{
public:
    Md5() : EvpHash(Algorithm::Md5) {}
};

class Sha256 final : public EvpHash
{
public:
    Sha256() : EvpHash(Algorithm::Sha256) {}
};
