// `lumotrek ui`: the studio in the desktop window, or with --browser in the
// default web browser through the loopback bridge.
#include <csignal>
#include <iostream>
#include <string>

#include "app/startup.h"
#include "app/opener.h"
#include "app/paths.h"
#include "app/ui_server.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "core/animator/page.h"

namespace lt::cli {

namespace {

// Runs the studio in its own window, or with --browser as a local server. The window path hands
// over to run_window and returns its result. The browser path blocks the stop signals, starts the
// server, prints its address, opens the link unless --no-open was given, and then waits for a
// signal before it cancels the jobs and stops the server.
void ui_usage(std::ostream& out) { out << command_help("ui"); }

}  // namespace

int cmd_ui(lt::app::Api& api, const Args& args) {
    bool browser = false, open = true;
    // 0 stands for no --port given; it cannot be typed, since the range check below starts at 1.
    long port = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") {
            ui_usage(std::cout);
            return 0;
        } else if (a == "--browser") {
            browser = true;
        } else if (a == "--no-open") {
            open = false;
        } else if (a == "--port") {
            // Set first, so that a missing value, a word that is no number and an overflow all end
            // in the same range error.
            port = -1;
            if (i + 1 < args.size()) {
                try {
                    size_t used = 0;
                    port = std::stol(args[++i], &used);
                    // stol stops at the first character that does not fit: "80x" reads as 80 with
                    // 2 of 3 characters used, and is refused.
                    if (used != args[i].size()) port = -1;
                } catch (...) {
                    port = -1;
                }
            }
            if (port < 1 || port > 65535) {
                std::cerr << "lumotrek ui: --port wants a number from 1 to 65535\n";
                return 2;
            }
        } else {
            std::cerr << "lumotrek ui: unknown option: " << a << "\n";
            ui_usage(std::cerr);
            return 2;
        }
    }
    if (!browser) return lt::app::run_window(api);

    // Ctrl-C and SIGTERM are taken by sigwait below; threads started from
    // here on inherit the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // sigwait needs these signals blocked; otherwise their default action would end the process
    // before the cleanup at the end.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    lt::app::UiServerOptions opts;
    opts.port = static_cast<uint16_t>(port);
    opts.ui_dir = lt::app::app_paths().ui_dir;
    opts.map_library_dir = lt::animator::mapbox_gl_dist_dir(lt::app::resources_root());
    opts.docs_dir = lt::app::app_paths().docs_dir;
    lt::app::UiServer server(api, opts);
    try {
        server.start();
    } catch (const std::exception& e) {
        std::cerr << "lumotrek ui: " << e.what() << "\n";
        return 1;
    }
    std::cout << "Lumotrek Studio: " << server.url() << std::endl;
    // A browser that does not open is no failure: the address is already printed and the server
    // keeps running.
    if (open) {
        try {
            if (auto refusal = lt::app::open_link(server.url())) std::cerr << "lumotrek ui: " << *refusal << "\n";
        } catch (const std::exception& e) {
            std::cerr << "lumotrek ui: the browser could not be opened (" << e.what()
                      << "); open the address above yourself.\n";
        }
    }

    int sig = 0;
    sigwait(&stop_signals, &sig);
    std::cerr << "lumotrek ui: stopping\n";
    // Running renders are cancelled before the process goes, as closing the
    // window does.
    api.cancel_jobs();
    server.stop();
    return 0;
}

}  // namespace lt::cli
