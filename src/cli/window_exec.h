#pragma once
// The desktop window runs in a program of its own beside `lumotrek`
// (lumotrek-window), so that commands start without loading GTK and WebKit.
#include <string>
#include <vector>

namespace lt::cli {

// Replaces this process by the window program, handing it `files` to open.
// Returns only when the program cannot be started (1, with a message).
int exec_window_program(const std::vector<std::string>& files);

}  // namespace lt::cli
