/*
 * Runs the bytes through OpenSSL's SHA-1 in init, update and final steps and spells the digest as
 * lower-case hex, throwing lt::Error when a step fails.
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <memory>

#include "base/error.h"

namespace lt {

std::string sha1_hex(std::string_view bytes) {
    // The deleter also frees the context when a failed step throws.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1)
        throw Error(Msg("frame.sha1_failed"));
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first, so byte 0x0F becomes "0f".
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

}  // namespace lt
