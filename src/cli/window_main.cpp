// The `lumotrek-window` program: the desktop window. `lumotrek` starts it
// with the files to open (absolute paths, checked already).
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/messages.h"

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> files(argv + 1, argv + argc);
        lt::app::startup();
        lt::app::Api api;
        return lt::app::run_window(api, files);
    } catch (const std::exception& e) {
        std::cerr << "lumotrek: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "lumotrek: " << lt::Msg("cli.unexpected").de() << "\n";
    }
    return 1;
}
