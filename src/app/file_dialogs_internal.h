#pragma once
// How a dialog's filter list is read; the window's own dialogs read it too.
#include "app/file_dialogs.h"

namespace lt::app {

// Extensions of a filter list in the shell's form "Description (*.a;*.b)":
// the parts inside each text's first pair of parentheses, split at ";",
// trimmed and lower-cased; only "*.ext" parts count, "*" and empty ones are
// skipped; each kept once in first-seen order. Non-text items are ignored.
std::vector<std::string> _parse_extensions(const Json& file_types);

}  // namespace lt::app
