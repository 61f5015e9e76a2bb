// SHA-256 through OpenSSL's libcrypto (already loaded by libcurl; it uses the processor's SHA
// instructions): names the entries of the content cache and checks them when read.
#include "common.h"

#include <openssl/evp.h>

namespace common {

Sha256::Sha256() : ctx(EVP_MD_CTX_new())
{
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx); }

Sha256& Sha256::add(std::string_view bytes)
{
    EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
    return *this;
}

std::string Sha256::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) { return Sha256().add(bytes).hex(); }

}  // namespace common
