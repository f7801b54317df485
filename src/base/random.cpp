/*
 * Fills a string from the kernel's random source through getrandom and, on top of that, spells
 * random bytes as hex text.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace lt {

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Error(Msg("frame.no_random_source", {{"reason", std::strerror(errno)}}));
        }
        // getrandom may deliver fewer bytes than asked for, so got marks where the next call
        // continues.
        got += static_cast<std::size_t>(r);
    }
    return out;
}

std::string random_hex(std::size_t digits) {
    static const char* hex = "0123456789abcdef";
    // Each byte gives two digits: for 5 digits, 3 bytes give 6 and the resize drops the last.
    std::string bytes = random_bytes((digits + 1) / 2);
    std::string out;
    out.reserve(digits);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    out.resize(digits);
    return out;
}

}  // namespace lt
