/*
 * Provides string, encoding and file helpers that mostly stand alone. The file writers share one
 * scheme: new content goes through write_all into a fresh file beside the target, and a rename
 * puts it in place. write_file_atomic also creates a target that does not exist, while
 * replace_file_with needs an existing one whose mode it takes over. The UTF-8 check and the repair
 * both rest on utf8_sequence_length, so they agree on what is valid.
 */
#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/replace_leftovers.h"

namespace lt {

// The indexes a and b close in from both ends and stop when they meet, so text of nothing but
// white space gives an empty string. The casts matter because isspace is undefined for negative
// char values.
std::string trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return std::string(s.substr(a, b - a));
}

// Works byte by byte, so a letter that takes several UTF-8 bytes is not mapped as a whole.
std::string to_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(Msg("frame.cannot_read", {{"path", path.string()}}));
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail bit on ss, not on in, so asking in.bad() lets it through as an
    // empty string.
    if (in.bad()) throw Error(Msg("frame.read_failed", {{"path", path.string()}}));
    return ss.str();
}

void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       const std::filesystem::path& temp) {
    namespace fs = std::filesystem;
    fs::path tmp = temp.empty() ? unique_temp_path(target) : temp;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ENOSPC) throw Error(disk_full_message(target));
        throw Error(Msg("frame.cannot_write", {{"path", tmp.string()}}));
    }
    int err = write_all(fd, content);
    // close can report a write error that write did not. An earlier error is kept, as it is nearer
    // to the cause.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        std::error_code ec;
        fs::remove(tmp, ec);
        if (err == ENOSPC || err == EDQUOT) throw Error(disk_full_message(target));
        throw Error(Msg("frame.write_failed_reason", {{"path", tmp.string()}, {"reason", std::strerror(err)}}));
    }
    std::error_code ec;
    // rename works only within one file system, so a temp passed by the caller has to be on the
    // target's.
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ec2;
        fs::remove(tmp, ec2);
        throw Error(Msg("frame.rename_failed", {{"path", target.string()}, {"reason", ec.message()}}));
    }
}

std::string disk_full_message(const std::filesystem::path& target) {
    return "Der Datenträger ist voll: " + target.string() + " konnte nicht geschrieben werden.";
}

// write may take only part of the bytes: when 4096 of 10000 are accepted, p moves on and the loop
// offers the remaining 5904. A call interrupted by a signal is repeated.
int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// Both loops share in_off and left, so the plain copy continues exactly where the kernel copy gave
// up. The output goes to the current position of `to` in both, which each write moves on.
int copy_file_bytes(int from, long long offset, int to, long long length) {
    off_t in_off = static_cast<off_t>(offset);
    long long left = length;
    bool kernel = true;
    while (left > 0 && kernel) {
        // At most 1 GiB is asked for per call. The call advances in_off itself, so only left is
        // adjusted afterwards.
        ssize_t n = ::copy_file_range(from, &in_off, to, nullptr, static_cast<size_t>(std::min<long long>(left, 1LL << 30)), 0);
        if (n > 0) {
            left -= n;
        } else if (n == 0) {
            // Zero bytes while some are still due means that the source ended before length was
            // reached.
            return EIO;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            // Older kernels, special file systems: the plain copy below.
            kernel = false;
        } else {
            return errno;
        }
    }
    std::vector<char> buf;
    while (left > 0) {
        // The 1 MiB buffer is created only when the plain copy has something to do.
        if (buf.empty()) buf.resize(1 << 20);
        ssize_t n = ::pread(from, buf.data(), static_cast<size_t>(std::min<long long>(left, 1 << 20)), in_off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        if (int err = write_all(to, std::string_view(buf.data(), static_cast<size_t>(n)))) return err;
        in_off += n;
        left -= n;
    }
    return 0;
}

void replace_file(const std::filesystem::path& target, std::string_view content) {
    replace_file_with(target, [&](int fd) { return write_all(fd, content); });
}

// The order of steps carries the guarantee: the target is touched only by the final rename, so a
// failure before it leaves the old content in place. The target has to exist, because its mode and
// owner are read first.
void replace_file_with(const std::filesystem::path& target, const std::function<int(int fd)>& fill,
                       ReplaceFlush flush) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0)
        throw Error(Msg("frame.cannot_read_reason", {{"path", target.string()}, {"reason", std::strerror(errno)}}));
    // What killed processes left of this operation goes first.
    remove_dead_replace_leftovers(target.parent_path());
    std::string tmpl = replace_temp_template(target);
    // mkstemp writes the name it chose into tmpl, which from here on names the fresh file for
    // unlink and rename.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        throw Error(Msg("frame.cannot_write_reason", {{"path", target.string()}, {"reason", std::strerror(errno)}}));
    // Does not return: it closes the descriptor if still open, removes the fresh file and throws.
    // Callers pass errno as an argument, so it is read before close and unlink can change it.
    auto fail = [&](const char* what, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmpl.c_str());
        throw Error(std::string(what) + target.string() + " (" + std::strerror(err) + ")");
    };
    if (::fchmod(fd, st.st_mode & 07777) != 0) fail("Rechte können nicht übernommen werden: ", errno);
    // Only root may give a file away; everyone else keeps their own files.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)!::fchown(fd, st.st_uid, st.st_gid);
    int err = 0;
    // fill is the caller's code and may throw; the fresh file is then removed and the exception
    // passed on unchanged.
    try {
        err = fill(fd);
    } catch (...) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw;
    }
    if (err) fail("Schreibfehler: ", err);
    // The data reach the disk before the rename: after a crash the target is
    // either the old file or the complete new one. Unlike fsync this forces
    // no journal commit per file.
    if (flush == ReplaceFlush::before_rename &&
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) !=
            0) {
        // File systems without it get the full flush.
        if (errno != ENOSYS && errno != EINVAL) fail("Schreibfehler: ", errno);
        if (::fsync(fd) != 0) fail("Schreibfehler: ", errno);
    }
    int rc = ::close(fd);
    // Marks the descriptor as gone so that fail does not close it again; the number may already
    // belong to a file opened by another thread.
    fd = -1;
    if (rc != 0) fail("Schreibfehler: ", errno);
    if (::rename(tmpl.c_str(), target.c_str()) != 0) fail("Umbenennen fehlgeschlagen: ", errno);
}

std::filesystem::path unique_temp_path(const std::filesystem::path& target) {
    // The process id separates processes and the counter separates calls within one, so "a.jpg" in
    // process 12 first becomes "a.jpg.12.1.tmp". The counter is atomic because threads share it.
    static std::atomic<unsigned long> counter{0};
    return target.string() + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::filesystem::path home_dir() {
    auto h = env("HOME");
    // An unset and an empty HOME both lead to "/".
    return h && !h->empty() ? std::filesystem::path(*h) : std::filesystem::path("/");
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(std::string_view in) {
    std::string out;
    // Each started group of 3 bytes becomes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += kB64[v >> 6 & 63];
        out += kB64[v & 63];
    }
    // One or two bytes are left. One byte gives two characters and "==", two bytes give three
    // characters and "=".
    if (i < in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
        out += kB64[v >> 18 & 63];
        out += kB64[v >> 12 & 63];
        out += i + 1 < in.size() ? kB64[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TWE=" three characters
// bring 18 bits, which make "Ma"; the last 2 bits are dropped.
std::string base64_decode(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : in) {
        int v = val(c);
        // Characters outside the alphabet are skipped, which covers both the "=" padding and line
        // breaks.
        if (v < 0) continue;
        buf = buf << 6 | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(buf >> bits & 0xFF);
        }
    }
    return out;
}

namespace {

// Works on bytes, so "ä" (C3 A4) becomes "%C3%A4". The two public functions differ only in whether
// "/" stays.
std::string percent_encode_bytes(std::string_view s, bool keep_slash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-' || c == '~' || (keep_slash && c == '/');
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string percent_encode(std::string_view s) { return percent_encode_bytes(s, true); }

std::string percent_encode_component(std::string_view s) { return percent_encode_bytes(s, false); }

std::string file_url(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    // When no absolute path can be formed, the path is used as given.
    return "file://" + percent_encode((ec ? path : abs).lexically_normal().generic_string());
}

std::string utf8_prefix(std::string_view s, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character; others start one. The cut is made at
        // the start of character n + 1, so no character is split: for "äb" and n = 1 it falls at
        // byte 2.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == n) return std::string(s.substr(0, i));
            ++seen;
        }
    }
    return std::string(s);
}

size_t utf8_length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms and surrogates count as invalid).
size_t utf8_sequence_length(std::string_view s, size_t i) {
    const size_t n = s.size();
    unsigned char c = s[i];
    // The leading bits of the first byte give the length: 110 means 2 bytes, 1110 means 3, 11110
    // means 4. A continuation byte cannot start a sequence and gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > n) return 0;
    for (size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 0;
    // C0 and C1 could only encode values below 0x80, which fit in one byte.
    if (len == 2 && c < 0xC2) return 0;
    if (len == 3) {
        unsigned char c1 = s[i + 1];
        // E0 followed by less than A0 would be a value below U+0800, an overlong form; ED followed
        // by A0 or more would be a surrogate.
        if (c == 0xE0 && c1 < 0xA0) return 0;
        if (c == 0xED && c1 >= 0xA0) return 0;
    }
    if (len == 4) {
        unsigned char c1 = s[i + 1];
        // Keeps four-byte forms within U+10000 to U+10FFFF: F0 needs a second byte of at least 90,
        // F4 one below 90.
        if (c > 0xF4 || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return 0;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8_sequence_length(s, i);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string utf8_replace_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8_sequence_length(s, i);
        if (len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // These three bytes are U+FFFD. Only one input byte is skipped, so a valid character
            // right after a broken one is still found.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Puts 6 bits into each continuation byte and the rest into the first: U+20AC becomes E2 82 AC.
// The value is not checked here, so the caller has to rule out surrogates and values above
// U+10FFFF.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string decimal_text(double value) {
    if (!std::isfinite(value)) throw Error(Msg("frame.number_no_decimal"));
    if (value == 0.0) return "0";
    // Fixed notation without a precision is the shortest form that reads
    // back the same, and never has an exponent.
    char buf[400];
    // The smallest positive double needs 326 characters here, "0." and 324 decimals, and the
    // largest has 309 digits, so the buffer is large enough and the result code needs no check.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

}  // namespace lt
