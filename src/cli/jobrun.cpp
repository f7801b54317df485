/*
 * Runs a job from the terminal: run_job starts it through the Api, polls its status, redraws the
 * progress and returns an exit code. While it polls, an InterruptWatch catches SIGINT and SIGTERM;
 * the handler just sets a shared flag, which the loop turns into a single cancel call. The job's
 * output goes to stdout, progress and messages to stderr, so a script can capture the result
 * alone. The text helpers pick the user's language by message id where there is one, and otherwise
 * by matching the text itself.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "cli/commands.h"
#include "base/message_json.h"

namespace lt::cli {

namespace {
// Shared between the signal handler and the polling loop. The handler does nothing but set it,
// because very little else is allowed inside a signal handler.
std::atomic<bool> g_interrupted{false};
void on_sigint(int) { g_interrupted = true; }
}  // namespace

namespace {

// The terminal's width in columns (80 when it does not say).
int terminal_columns() {
    winsize ws{};
    // The call fails when stderr is not a terminal, and some terminals report 0 columns; both end
    // at 80.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

// The first `columns` characters of a UTF-8 line (a redrawn line must not
// wrap, or "\r" no longer returns to its start).
std::string fit_columns(const std::string& line, int columns) {
    int seen = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        // Continuation bytes of a UTF-8 character have the form 10xxxxxx and are not counted. The
        // cut therefore falls on the first byte of a character: two columns of "aéb" give "aé",
        // three bytes.
        if ((c & 0xC0) == 0x80) continue;
        if (seen++ == columns) return line.substr(0, i);
    }
    return line;
}

}  // namespace

std::string clock_text(double seconds) {
    // Rounds to the nearest second before splitting, so 59.6 shows as 1:00 and not 0:60. Negative
    // values and NaN become 0. 3725 seconds give 1:02:05.
    const long long s = seconds > 0 ? static_cast<long long>(seconds + 0.5) : 0;
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

std::string job_times_text(const Json& status) {
    // The conditional yields a temporary Json, and binding it to the const reference keeps it
    // alive to the end of the function.
    const Json& elapsed = status.contains("elapsed_s") ? status["elapsed_s"] : Json();
    if (!elapsed.is_number()) return "";
    const Json& remaining = status.contains("remaining_s") ? status["remaining_s"] : Json();
    // The remaining time is shown only while the job runs; a finished job gets the elapsed time
    // alone, even if its record still holds an estimate.
    if (remaining.is_number() && status.value("running", false))
        return say("cli.times_remaining",
                   {{"elapsed", clock_text(elapsed.get<double>())}, {"remaining", clock_text(remaining.get<double>())}});
    return say("cli.times_elapsed", {{"elapsed", clock_text(elapsed.get<double>())}});
}

void draw_progress(bool tty, double fraction, const std::string& status, std::string& last_line,
                   const std::string& times) {
    // Rounds to tenths of a percent: 0.1234 becomes 123 and prints as 12.3%.
    int pct10 = static_cast<int>(fraction * 1000.0 + 0.5);
    char pct[16];
    std::snprintf(pct, sizeof pct, "%5.1f%%", pct10 / 10.0);
    const std::string tail = times.empty() ? "" : " · " + times;
    if (tty) {
        const int width = 30;
        int filled = static_cast<int>(fraction * width + 0.5);
        // A fraction outside 0 to 1 would otherwise give a negative count to one of the two
        // std::string fills below.
        if (filled > width) filled = width;
        if (filled < 0) filled = 0;
        std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, '-') + "] ";
        // One column stays free so that the cursor does not wrap to the next line. The next redraw
        // goes back to the line start and erases it first, so a shorter line leaves no remains.
        std::string line = fit_columns(bar + pct + " " + status.substr(0, 60) + tail, terminal_columns() - 1);
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
    } else {
        // A plain line per new text; the times alone changing is no new line.
        std::string line = std::string(pct) + " " + status;
        if (line != last_line) {
            std::fprintf(stderr, "%s%s\n", line.c_str(), tail.c_str());
            last_line = line;
        }
    }
}

InterruptWatch::InterruptWatch() {
    // Cleared before the handlers are installed, so an interrupt from an earlier watch does not
    // cancel this job.
    g_interrupted = false;
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
}

// Puts back the handlers saved by the constructor, on every way out of the scope, exceptions
// included.
InterruptWatch::~InterruptWatch() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
}

bool InterruptWatch::interrupted() const { return g_interrupted; }

std::string first_line(const std::string& text) {
    const size_t end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

Lang lang() {
    // The language is determined once, on first use, and stays the same for the rest of the run.
    static const Lang chosen = cli_language();
    return chosen;
}

std::string say(const std::string& id, MsgArgs args) { return Msg(id, std::move(args)).text(lang()); }

// Tries the message id first, then the whole error text, then its first line alone. In that last
// case the trace is appended again untranslated; callers that want one line pass the result
// through first_line.
std::string reason_text(const Json& answer) {
    if (answer.is_object() && answer.contains("error_id") && answer["error_id"].is_string())
        return message_from_json(Json{{"id", answer["error_id"]}, {"args", answer.value("error_args", Json::object())}})
            .text(lang());
    std::string error = answer.is_object() ? answer.value("error", std::string()) : std::string();
    if (error.empty()) return say("cli.unknown");
    // A text that reached the answer without its id is still found back; a
    // job's failure carries its trace after the first line.
    if (auto m = match_message(error)) return m->text(lang());
    const size_t end = error.find('\n');
    if (end != std::string::npos)
        if (auto m = match_message(std::string_view(error).substr(0, end))) return m->text(lang()) + error.substr(end);
    return error;
}

std::string reason_text(const std::exception& e) {
    auto* err = dynamic_cast<const Error*>(&e);
    // An Error that carries an id is translated by message_of below. For other exceptions the
    // first line of what() is matched against the known messages.
    if (!(err && !err->message_id().empty()))
        if (auto m = match_message(first_line(e.what()))) return m->text(lang());
    return first_line(message_of(e, lang()));
}

std::string localized(const std::string& german) {
    if (auto m = match_message(german)) return m->text(lang());
    return german;
}

// Joins the entries of a "warnings" list with spaces. The single "warning" text is used only when
// that list is missing or empty; with neither, the result is empty.
std::string warning_text(const Json& answer) {
    if (answer.contains("warnings") && answer["warnings"].is_array() && !answer["warnings"].empty()) {
        std::string out;
        for (const auto& w : answer["warnings"]) {
            if (!out.empty()) out.push_back(' ');
            out.append(message_from_json(w).text(lang()));
        }
        return out;
    }
    return answer.contains("warning") && answer["warning"].is_string() ? localized(answer["warning"].get<std::string>()) : "";
}

// A job's progress text: by its id when the record has one.
static std::string status_text(const Json& st) {
    if (st.contains("status_id") && st["status_id"].is_string())
        return message_from_json(Json{{"id", st["status_id"]}, {"args", st.value("status_args", Json::object())}})
            .text(lang());
    return st.value("status", std::string());
}

// Returns 0 when the job is done, 1 when it fails or does not start, and 130 when it was
// cancelled, the shell's usual code for SIGINT (128 + 2). It blocks until the status no longer
// says "running".
int run_job(lt::app::Api& api, const std::string& start_method, const Json& request,
            const std::string& status_method, const std::string& cancel_method, const std::string& notice) {
    // The trace of a failure is in the log (LUMOTREK_DEBUG=1 shows it).
    // Nobody looks at preview images on the command line.
    Json req = request;
    if (req.is_object()) req["previews"] = false;
    Json started = api.call(start_method, Json::array({req}));
    if (!started.value("ok", false)) {
        std::cerr << say("cli.error", {{"reason", first_line(reason_text(started))}}) << "\n";
        return 1;
    }
    if (!notice.empty()) {
        std::cerr << notice << "\n";
    } else if (started.contains("map_notice_id")) {
        // A free map the job was asked for gave way to the offline map.
        const lt::Msg why = lt::message_from_json(
            {{"id", started["map_notice_id"]}, {"args", started.value("map_notice_args", Json::object())}});
        std::cerr << why.text(lt::cli_language()) << "\n";
    }
    InterruptWatch watch;
    const bool tty = isatty(STDERR_FILENO);
    std::string last_line;
    bool cancel_sent = false;
    Json st;
    for (;;) {
        // The flag stays set after the first signal, so cancel_sent keeps the call from being
        // repeated on each round. The loop goes on polling until the job itself reports that it
        // has stopped.
        if (watch.interrupted() && !cancel_sent) {
            cancel_sent = true;
            api.call(cancel_method);
            if (tty) std::fprintf(stderr, "\n");
            std::fprintf(stderr, "%s\n", say("cli.cancel_requested").c_str());
        }
        st = api.call(status_method);
        // Drawn before the running test, so the final state still appears.
        draw_progress(tty, st.value("progress", 0.0), status_text(st), last_line,
                      job_times_text(st));
        if (!st.value("running", false)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (tty) std::fprintf(stderr, "\n");

    // Checked before the error, so a cancelled job that also carries an error text counts as
    // cancelled.
    if (st.value("cancelled", false)) {
        std::cerr << say("cli.cancelled") << "\n";
        return 130;
    }
    std::string error = st.value("error", std::string());
    // Compares the raw status of the record, not the translated text, so the test works in any
    // display language.
    if (!error.empty() || st.value("status", std::string()) == "Fehler") {
        std::cerr << say("cli.error", {{"reason", first_line(reason_text(st))}}) << "\n";
        return 1;
    }
    if (st.contains("elapsed_s") && st["elapsed_s"].is_number())
        std::cerr << say("cli.done_in", {{"time", clock_text(st["elapsed_s"].get<double>())}}) << "\n";
    std::cout << st.value("output", std::string()) << std::endl;
    return 0;
}

}  // namespace lt::cli
