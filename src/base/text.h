#pragma once
// Small text and file helpers shared by every area.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lt {

std::string trim(std::string_view s);
std::string to_lower(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Reads a whole file as bytes; throws lt::Error with the path on failure.
std::string read_file(const std::filesystem::path& path);
// Writes `content` to a temporary file beside `target` and renames it over
// the target in one step, so readers never see a half-written file. Without
// `temp` the temporary name is unique_temp_path(target). A full disk fails
// with disk_full_message(target); the temporary file is removed on failure.
void write_file_atomic(const std::filesystem::path& target, std::string_view content,
                       const std::filesystem::path& temp = {});
// The failure of a write that ran out of room on its disk.
std::string disk_full_message(const std::filesystem::path& target);
// A temporary name beside `target` that no other writer (thread or process)
// uses at the same time: "<name>.<pid>.<n>.tmp".
std::filesystem::path unique_temp_path(const std::filesystem::path& target);

// Replaces the content of an existing file without ever leaving it half
// written: the new content goes into a fresh file beside it (same folder,
// same permission bits and, where allowed, owner), its data are written to
// the disk, and it is renamed over the target in one step. On any failure the target is left
// byte for byte as it was, the fresh file is removed, and lt::Error names
// the target and the cause.
void replace_file(const std::filesystem::path& target, std::string_view content);

// Whether replace_file_with puts the new content on the disk before the
// rename (as replace_file does) or leaves that to the file system.
enum class ReplaceFlush { before_rename, none };
// replace_file with the new content written by `fill` into the fresh file's
// descriptor; `fill` returns 0 or the errno of its failure. With
// ReplaceFlush::none readers still see the old or the whole new file, never
// half of one, but after a crash the file system decides what is left (ext4
// and btrfs write the data of a file renamed over another before the rename).
void replace_file_with(const std::filesystem::path& target, const std::function<int(int fd)>& fill,
                       ReplaceFlush flush = ReplaceFlush::before_rename);
// Writes all of `bytes` to `fd`; 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes);
// Copies `length` bytes of `from` starting at `offset` to the current
// position of `to`, inside the kernel where it can (no copy through this
// process's memory); 0 or the errno of the failure (EIO when `from` ends
// early).
int copy_file_bytes(int from, long long offset, int to, long long length);

// The environment variable's value, or nullopt when unset.
std::optional<std::string> env(const char* name);
// The user's home folder (HOME).
std::filesystem::path home_dir();

// Base64 without line breaks.
std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

// Percent-encodes every byte outside letters, digits, "_.-~" and "/".
std::string percent_encode(std::string_view s);
// Percent-encodes every byte outside the unreserved characters (letters,
// digits, "_.-~"), so the text stays one path segment or query value.
std::string percent_encode_component(std::string_view s);
// file:// URL of a path (made absolute), percent-encoded as above.
std::string file_url(const std::filesystem::path& path);
// The first `n` characters (code points) of UTF-8 text.
std::string utf8_prefix(std::string_view s, size_t n);
// Number of characters (code points) of UTF-8 text.
size_t utf8_length(std::string_view s);

// True when `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);
// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view s);

// The shortest decimal text that reads back as the same double, never in
// exponent form (1e-05 is "0.00001"); "-0" is written "0". Throws lt::Error
// for infinities and NaN, which have no decimal form.
std::string decimal_text(double value);

}  // namespace lt
