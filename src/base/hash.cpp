/*
 * Hashes a byte string with OpenSSL's one-shot EVP_Digest and spells the result as hex; a failed
 * call throws lt::Error.
 */
#include "base/hash.h"

#include <openssl/evp.h>

#include "base/error.h"

namespace lt {

std::string sha1_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr) != 1)
        throw Error(Msg("frame.sha1_failed"));
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first: 0x3A gives "3a".
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

}  // namespace lt
