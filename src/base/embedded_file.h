#pragma once
// Files compiled into the program byte for byte (map data, page scripts):
// LT_EMBED_FILE(sym, "path") makes sym_begin and sym_end, with a NUL after
// the last byte. The path is a string literal, usually a folder given as a
// compile definition joined with the file's name; the file that embeds
// lists the files as OBJECT_DEPENDS so the build recompiles it when one
// changes.
#include <cstddef>
#include <string_view>

#define LT_EMBED_FILE(sym, path)                                              \
    __asm__(".section .rodata\n"                                             \
            ".balign 16\n"                                                   \
            ".global " #sym "_begin\n" #sym "_begin:\n"                      \
            ".incbin \"" path "\"\n"                                         \
            ".global " #sym "_end\n" #sym "_end:\n"                          \
            ".byte 0\n"                                                      \
            ".previous\n");                                                  \
    extern "C" const char sym##_begin[];                                     \
    extern "C" const char sym##_end[];

namespace lt {

// The bytes between an embedded file's two symbols.
inline std::string_view embedded_text(const char* begin, const char* end) {
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace lt
