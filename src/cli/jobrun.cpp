/*
 * Runs one bridge job from start to exit code. run_job starts it, then polls its status every 200
 * ms and passes each answer to draw_progress, while InterruptWatch turns Ctrl-C or SIGTERM into a
 * flag the loop reads. Progress and messages go to standard error and only the output path to
 * standard output, so a script can capture the result alone.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "cli/commands.h"

namespace lt::cli {

namespace {
// The handler does nothing but set this flag. It is shared by the whole process, and each new
// InterruptWatch clears it, so two watches must not overlap.
std::atomic<bool> g_interrupted{false};
void on_sigint(int) { g_interrupted = true; }
}  // namespace

void draw_progress(bool tty, double fraction, const std::string& status, std::string& last_line) {
    // Rounds to tenths of a percent: 0.4567 gives 457, printed as 45.7%.
    int pct10 = static_cast<int>(fraction * 1000.0 + 0.5);
    char pct[16];
    std::snprintf(pct, sizeof pct, "%5.1f%%", pct10 / 10.0);
    if (tty) {
        const int width = 30;
        int filled = static_cast<int>(fraction * width + 0.5);
        // A fraction outside 0 to 1 would otherwise make a negative count below, which std::string
        // takes as a huge size.
        if (filled > width) filled = width;
        if (filled < 0) filled = 0;
        std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
        std::string line = bar + pct + " " + status.substr(0, 60);
        // Returns to the start of the line and erases it, so a shorter status leaves no remains of
        // a longer one.
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
    } else {
        std::string line = std::string(pct) + " " + status;
        if (line != last_line) {
            std::fprintf(stderr, "%s\n", line.c_str());
            last_line = line;
        }
    }
}

InterruptWatch::InterruptWatch() {
    // Cleared before the handlers are installed; afterwards it could wipe out a signal that had
    // just arrived.
    g_interrupted = false;
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
}

InterruptWatch::~InterruptWatch() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
}

bool InterruptWatch::interrupted() const { return g_interrupted; }

std::string first_line(const std::string& text) {
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

int run_job(lt::app::Api& api, const std::string& start_method, const Json& request,
            const std::string& status_method, const std::string& cancel_method, const std::string& notice) {
    // The trace of a failure is in the log (LUMOTREK_DEBUG=1 shows it).
    Json started = api.call(start_method, Json::array({request}));
    if (!started.value("ok", false)) {
        std::cerr << "Fehler: " << first_line(started.value("error", std::string("unbekannt"))) << "\n";
        return 1;
    }
    if (!notice.empty()) std::cerr << notice << "\n";
    // Created only after a successful start, when there is a job to cancel.
    InterruptWatch watch;
    const bool tty = isatty(STDERR_FILENO);
    std::string last_line;
    bool cancel_sent = false;
    Json st;
    for (;;) {
        // The cancel is sent once, and the loop goes on until the job itself reports that it has
        // stopped. Further Ctrl-C presses change nothing.
        if (watch.interrupted() && !cancel_sent) {
            cancel_sent = true;
            api.call(cancel_method);
            if (tty) std::fprintf(stderr, "\n");
            std::fprintf(stderr, "Abbruch angefordert …\n");
        }
        st = api.call(status_method);
        // Drawn before the running check, so the final state is shown too.
        draw_progress(tty, st.value("progress", 0.0), st.value("status", std::string()), last_line);
        if (!st.value("running", false)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (tty) std::fprintf(stderr, "\n");

    // Tested before the error, so a cancelled job returns 130 even if it also left an error text.
    if (st.value("cancelled", false)) {
        std::cerr << "Abgebrochen\n";
        return 130;
    }
    std::string error = st.value("error", std::string());
    // The status word alone also counts as a failure, which is then reported as "unbekannt".
    if (!error.empty() || st.value("status", std::string()) == "Fehler") {
        std::cerr << "Fehler: " << (error.empty() ? "unbekannt" : first_line(error)) << "\n";
        return 1;
    }
    std::cout << st.value("output", std::string()) << std::endl;
    return 0;
}

}  // namespace lt::cli
