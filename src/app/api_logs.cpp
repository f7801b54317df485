// Log access for the interface: its own messages, the log tail for error
// dialogs, opening the log, application info and the pre-filled bug report.
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "app/api.h"
#include "app/app_config.h"
#include "app/bug_report.h"
#include "app/startup.h"
#include "app/opener.h"
#include "app/paths.h"
#include "base/logger.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// This limit counts bytes of the log file; the two below are applied to decoded text.
constexpr std::size_t kBugReportLogBytes = 3000;
constexpr std::size_t kMailtoMaxChars = 6000;
constexpr std::size_t kContextChars = 60;

// Falls back to the default place in the support folder while the logger reports no path. The file
// named here need not exist, so callers check for it themselves.
fs::path current_log_path() {
    fs::path p = logger::log_path();
    return p.empty() ? app_paths().app_support / "logs" / "app.log" : p;
}

// Decodes bytes as UTF-8, putting U+FFFD in place of each invalid byte, so
// a log cut in the middle of a character still yields valid JSON text.
std::string utf8_replace_invalid(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. Stray
        // continuation bytes and 0xF8 upwards give 0, which counts as invalid.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // A sequence running past the end is refused here, which also keeps the loop below from
        // reading beyond the input.
        bool ok = len > 0 && i + len <= in.size();
        uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(in[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            // Each continuation byte adds six bits. For C3 A4, cp starts at 3 and becomes 3 * 64 +
            // 36 = 228, which is U+00E4.
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) {
            // Smallest code point allowed for each length. It rejects overlong forms: C0 80
            // decodes to 0, below the 0x80 that two bytes require. Surrogates and values above
            // U+10FFFF are refused as well.
            static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= min_for_len[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so a good character after a broken one survives: C3 41 becomes
            // U+FFFD followed by "A".
            ++i;
        }
    }
    return out;
}

// The end of the file when it is larger than `max_bytes`, starting at the
// first complete line; `cut` tells whether anything was dropped.
std::string read_tail(const fs::path& file, std::uintmax_t size, std::uintmax_t max_bytes, bool& cut) {
    cut = size > max_bytes;
    if (!cut) return utf8_replace_invalid(read_file(file));
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error(Msg("frame.cannot_read", {{"path", file.string()}}));
    // Cannot go below zero, since size > max_bytes holds here. With 5000 bytes and a limit of
    // 3000, reading starts at byte 2000.
    in.seekg(static_cast<std::streamoff>(size - max_bytes));
    std::string data(static_cast<std::size_t>(max_bytes), '\0');
    in.read(data.data(), static_cast<std::streamsize>(max_bytes));
    // The file may have shrunk since its size was taken. Without this, the unread rest of the
    // buffer would stay in the text as zero bytes.
    data.resize(static_cast<std::size_t>(in.gcount()));
    size_t nl = data.find('\n');
    // Without any line break the tail is kept whole, so one very long line still shows its end.
    if (nl != std::string::npos) data.erase(0, nl + 1);
    return utf8_replace_invalid(data);
}

std::string greeting() { return "Hallo Lumotrek-Team,"; }

// Puts line breaks between entries only, so an empty entry makes a blank line and the last line
// stays open. build_bug_report adds the closing break itself.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

// A missing log, or a std::exception while reading it, becomes a note in the excerpt, so the
// report can still be built.
std::string bug_report_excerpt(const fs::path& log) {
    try {
        std::error_code ec;
        if (!fs::exists(log, ec)) return "(kein Log vorhanden)";
        std::uintmax_t size = fs::file_size(log);
        bool cut = false;
        std::string text = read_tail(log, size, kBugReportLogBytes, cut);
        return cut ? "\u2026(gek\u00fcrzt)\u2026\n" + text : text;
    } catch (const std::exception& e) {
        return std::string("(Log konnte nicht gelesen werden: ") + e.what() + ")";
    }
}

Json log_js(Api&, const Json& args) {
    return guarded([&] {
        std::string level = to_lower(arg_string(args, 0, "info"));
        if (level.empty()) level = "info";
        std::string msg = arg_string(args, 1, "");
        auto log = logger::get_logger("app");
        // Levels other than error and warn are logged as info. The message is passed as an
        // argument, so braces in it are not read as format fields.
        if (level == "error") log->error("[JS] {}", msg);
        else if (level == "warn") log->warn("[JS] {}", msg);
        else log->info("[JS] {}", msg);
        return ok_result();
    });
}

Json get_log_info(Api&, const Json&) {
    return guarded([&] {
        fs::path log = current_log_path();
        std::error_code ec;
        bool exists = fs::is_regular_file(log, ec);
        std::uintmax_t size = exists ? fs::file_size(log) : 0;
        return ok_result(Json{{"path", log.string()}, {"exists", exists}, {"size", size}});
    });
}

Json get_log_tail(Api&, const Json& args) {
    return guarded([&] {
        Json max_arg = arg(args, 0, 16000);
        long long max_bytes = max_arg.is_null() ? 16000 : max_arg.get<long long>();
        // Must come before the cast to an unsigned type below: -1 would turn into a huge limit and
        // return the entire log.
        if (max_bytes < 0) max_bytes = 0;
        fs::path log = current_log_path();
        std::error_code ec;
        if (!fs::exists(log, ec)) {
            // A log that does not exist yet is a normal answer, not a failure; this reply carries
            // no size.
            return ok_result(Json{{"path", log.string()}, {"text", "(Logdatei existiert noch nicht)"}});
        }
        std::uintmax_t size = fs::file_size(log);
        bool cut = false;
        std::string text = read_tail(log, size, static_cast<std::uintmax_t>(max_bytes), cut);
        if (cut) text = "\u2026(gek\u00fcrzt, \u00e4ltere Eintr\u00e4ge stehen im File)\u2026\n" + text;
        return ok_result(Json{{"path", log.string()}, {"text", text}, {"size", size}});
    });
}

Json open_log(Api&, const Json&) {
    return guarded([&] {
        fs::path log = current_log_path();
        std::error_code ec;
        if (!fs::exists(log, ec)) {
            fs::create_directories(log.parent_path());
            // Creates an empty log so that there is something to open. Append mode keeps the
            // content if the logger has created the file in the meantime.
            std::ofstream touch(log, std::ios::app);
            if (!touch) throw Error(Msg("frame.log_not_created", {{"path", log.string()}}));
        }
        open_with_desktop(log.string());
        logger::get_logger("app")->info("open_log: {}", log.string());
        return ok_result(Json{{"path", log.string()}});
    });
}

Json reveal_log_in_finder(Api&, const Json&) {
    return guarded([&] {
        reveal_in_file_manager(current_log_path());
        return ok_result();
    });
}

Json get_app_info(Api&, const Json&) {
    const AppPaths& p = app_paths();
    return ok_result(Json{{"name", app_name_current()},
                          {"edition", app_edition()},
                          {"version", APP_VERSION},
                          {"runtime", logger::runtime_version()},
                          {"app_support", fs::absolute(p.app_support).string()},
                          {"log_path", fs::absolute(current_log_path()).string()},
                          {"tour_maps_dir", fs::absolute(p.tourmaps_dir).string()},
                          {"renders_dir", fs::absolute(p.renders_dir).string()}});
}

Json prepare_bug_report(Api&, const Json& args) {
    auto log = logger::get_logger("app");
    try {
        std::string context = arg_string(args, 0, "");
        fs::path log_file = current_log_path();
        BugReport r = build_bug_report(context, bug_report_excerpt(log_file), log_file);
        // The context is shortened to the same 60-character limit as in the subject line.
        log->info("prepare_bug_report: built (context={})", utf8_prefix(context, kContextChars));
        return ok_result(Json{{"to", r.to}, {"subject", r.subject}, {"body", r.body}, {"mailto", r.mailto}});
    } catch (...) {
        std::string msg = message_of_current();
        // A failure while logging must not replace the answer to the page, so it is swallowed.
        try {
            log->error("prepare_bug_report failed: {}", msg);
        } catch (...) {
        }
        return fail(msg);
    }
}

}  // namespace

std::string mailto_encode(const std::string& text) { return percent_encode(text); }

// Reads no log itself: the excerpt comes from the caller, and log_file is only named in the short
// form of the mail.
BugReport build_bug_report(const std::string& context, const std::string& log_excerpt, const fs::path& log_file) {
    std::string os = logger::get_os_label();
    BugReport r;
    r.to = BUG_REPORT_RECIPIENT;
    r.subject = "[" + app_name_current() + " v" + APP_VERSION + "] Bug-Report";
    if (!context.empty()) r.subject += " \u2014 " + utf8_prefix(context, kContextChars);

    r.body = join_lines({greeting(), "", "ich hatte mit Lumotrek Studio ein Problem.",
                         "Beschreibe hier kurz was du gemacht hast bevor der Fehler kam:", "",
                         "[hier deinen Text einf\u00fcgen]", "", "---", std::string("App-Version: ") + APP_VERSION,
                         "OS: " + os, "Runtime: " + logger::runtime_version(), "Log-Auszug (letzte 3 KB):", "",
                         log_excerpt}) +
             "\n";

    // Mail programs cut or refuse very long mailto links; past the limit the
    // link carries a pointer to the log file instead of the excerpt.
    std::string mail_text = r.body;
    // The plain body is measured, before percent-encoding lengthens it. Only the link's text is
    // swapped; r.body keeps the excerpt either way.
    if (utf8_length(r.body) > kMailtoMaxChars) {
        mail_text = join_lines({greeting(), "", "[Beschreibe was du gemacht hast]", "", "---",
                                std::string("App-Version: ") + APP_VERSION, "OS: " + os, "",
                                "Vollst\u00e4ndiger Log liegt unter:", log_file.string(),
                                "(Hilfe \u2192 Logdatei \u00f6ffnen + als Anhang dranh\u00e4ngen)"});
    }
    // Subject and body are encoded separately, because a raw "&" in either would end its field and
    // start another.
    r.mailto = "mailto:" + r.to + "?subject=" + percent_encode(r.subject) + "&body=" + percent_encode(mail_text);
    return r;
}

// The page calls the methods by these keys, so renaming one also means changing its callers.
void register_log_methods(MethodTable& t) {
    t["log_js"] = log_js;
    t["get_log_info"] = get_log_info;
    t["get_log_tail"] = get_log_tail;
    t["open_log"] = open_log;
    t["reveal_log_in_finder"] = reveal_log_in_finder;
    t["get_app_info"] = get_app_info;
    t["prepare_bug_report"] = prepare_bug_report;
}

}  // namespace lt::app
