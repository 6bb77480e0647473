/*
 * Feeds data to a libcrypto MD5 context and remembers in one flag whether every step since the
 * last reset worked.
 */
#include "base/md5.h"

#include <openssl/evp.h>

struct Md5::State
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    bool good = false;
    ~State() { EVP_MD_CTX_free(context); }
};

Md5::Md5() : state(std::make_unique<State>())
{
    reset();
}

Md5::~Md5() = default;

void Md5::reset()
{
    state->good = state->context && EVP_DigestInit_ex(state->context, EVP_md5(), nullptr) == 1;
}

void Md5::addData(const char *data, qint64 size)
{
    // A failed update clears the flag, so later chunks are skipped and result() returns empty.
    if (state->good && size > 0)
        state->good = EVP_DigestUpdate(state->context, data, static_cast<size_t>(size)) == 1;
}

QByteArray Md5::result()
{
    QByteArray digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    const bool good =
        state->good &&
        EVP_DigestFinal_ex(state->context, reinterpret_cast<unsigned char *>(digest.data()), &length) == 1 &&
        length == 16;
    // Finalising ends the context's use, so it is initialised again before either return.
    reset();
    if (!good)
        return QByteArray();
    digest.resize(static_cast<int>(length));
    return digest;
}
