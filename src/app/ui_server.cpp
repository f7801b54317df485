/*
 * Serves the interface page, its files and the bridge calls over loopback HTTP. start() registers
 * one route, whose handler enters the shared gate and passes the request to handle(), which checks
 * Host and Origin, strips the secret and then picks a bridge call, the page or a file. The page
 * carries an injected script that holds the method names and the call address; answer_call()
 * checks the called name against that same list. stop() shuts the gate and waits for the requests
 * inside, so the Impl stays valid while one of them runs.
 */
#include "app/ui_server.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "platform/http/loopback_server.h"
#include "platform/window/bridge_script.h"

namespace fs = std::filesystem;

namespace lt::app {

namespace {

// Methods the page may call: internal routines (leading underscore) and the
// window hand-over stay out of reach, as in the desktop window.
std::vector<std::string> page_method_names() {
    std::vector<std::string> out;
    for (const auto& [name, handler] : Api::methods())
        if (!name.empty() && name[0] != '_' && name != "set_window") out.push_back(name);
    return out;
}

// Bytes that are not valid UTF-8 come out as the replacement character; the default handler would
// throw, even out of the catch blocks that build an error answer.
std::string dump_json(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string failure_text(const std::string& error) { return dump_json(Json{{"ok", false}, {"error", error}}); }

}  // namespace

// --- rules ---

bool ui_host_allowed(const std::string& host, uint16_t port) {
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool ui_origin_allowed(const std::string& origin, uint16_t port) {
    // Browsers leave Origin out of plain page loads, so its absence cannot count against a
    // request; the text null is refused like a foreign origin.
    if (origin.empty()) return true;
    const std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

std::optional<fs::path> ui_file(const fs::path& root, const std::string& relative) {
    if (relative.empty() || relative.find('\\') != std::string::npos || relative.find('\0') != std::string::npos)
        return std::nullopt;
    fs::path rel(relative);
    if (rel.is_absolute()) return std::nullopt;
    // Segments are checked before the disk is touched: a/../b, .git/config and a trailing slash,
    // which yields an empty last segment, all end here.
    for (const auto& part : rel) {
        const std::string s = part.string();
        if (s.empty() || s == "." || s == ".." || s[0] == '.') return std::nullopt;
    }
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    const fs::path full = fs::weakly_canonical(base / rel, ec);
    if (ec) return std::nullopt;
    // A link inside the folder must not lead out of it.
    auto [b, f] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    // The comparison goes by whole segments: for the root /srv/ui the file /srv/ui-old/a.js stops
    // at ui against ui-old, where a text prefix would have matched.
    if (b != base.end()) return std::nullopt;
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

// Answers go out with nosniff, so a script or stylesheet with the wrong type here would not be run
// or applied by the browser.
std::string ui_content_type(const fs::path& file) {
    const std::string ext = to_lower(file.extension().string());
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json" || ext == ".map") return "application/json; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".webp") return "image/webp";
    if (ext == ".gif") return "image/gif";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

// Right after the opening head tag the script runs before the page's own scripts, which can then
// rely on the bridge object.
std::string inject_head_script(const std::string& html, const std::string& script) {
    const std::string tag = "<script>\n" + script + "</script>\n";
    const std::string lower = to_lower(html);
    size_t at = lower.find("<head");
    if (at != std::string::npos) {
        size_t close = html.find('>', at);
        if (close != std::string::npos) return html.substr(0, close + 1) + "\n" + tag + html.substr(close + 1);
    }
    return tag + html;
}

// --- server ---

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// "%2e" and friends as the bytes they stand for; nullopt for a broken
// escape or a NUL byte.
std::optional<std::string> percent_decoded(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must be there: in a%2 the % has index 1, 1 + 2 reaches the size 3, and the
        // path is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Decoding happens once: %2e%2e becomes .., which ui_file() refuses, while %252e stays the
        // literal text %2e.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

}  // namespace

struct UiServer::Impl {
    // What the request threads reach: they are detached and may still be
    // reading a request when the server stops, so they go through this gate,
    // which outlives the server and lets no request in after stop().
    struct Gate {
        std::mutex mu;
        std::condition_variable idle;
        Impl* impl = nullptr;  // null once stopped
        int active = 0;
    };

    // Held by reference, so the Api must outlive the server.
    Api& api;
    UiServerOptions options;
    std::string secret = random_hex(32);
    std::unique_ptr<http::LoopbackServer> server;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // 0 until start() has bound; the Host and Origin checks and url() need the bound value, which
    // differs from options.port when that is 0.
    uint16_t port = 0;
    // Fixed at construction and used both for the page's script and for the check in
    // answer_call(), so the two cannot disagree.
    std::vector<std::string> methods = page_method_names();

    Impl(Api& a, UiServerOptions o) : api(a), options(std::move(o)) {}

    std::string prefix() const { return "/" + secret + "/"; }

    // Failures come back as a record with ok false and an error text, sent with status 200 like a
    // result, so the caller must look at the body.
    std::string answer_call(const std::string& method, const std::string& body) {
        if (std::find(methods.begin(), methods.end(), method) == methods.end())
            return failure_text("Unbekannte Methode: " + method);
        Json args;
        try {
            args = body.empty() ? Json::array() : parse_json_within(body);
        } catch (const JsonTooDeep& e) {
            return failure_text(e.what());
        } catch (...) {
            return failure_text("Ungültiger Bridge-Aufruf");
        }
        if (!args.is_array()) return failure_text("Ungültiger Bridge-Aufruf");
        try {
            return dump_json(api.call(method, args));
        } catch (const std::exception& e) {
            return failure_text(e.what());
        } catch (...) {
            return failure_text("Unbekannter Fehler");
        }
    }

    static void respond(http::ResponseWriter& out, int status, const std::string& type, const std::string& body,
                        Headers extra = {}) {
        Headers h = {{"Cache-Control", "no-store"},
                     {"X-Content-Type-Options", "nosniff"},
                     // The secret is in every URL; no request may carry it to another site.
                     {"Referrer-Policy", "no-referrer"},
                     {"Content-Security-Policy", "frame-ancestors 'self'"},
                     {"Content-Type", type},
                     {"Content-Length", std::to_string(body.size())}};
        for (auto& e : extra) h.push_back(std::move(e));
        if (out.send_head(status, h)) out.send_body(body);
    }

    static void not_found(http::ResponseWriter& out) { respond(out, 404, "text/plain; charset=utf-8", "Nicht gefunden"); }

    void serve_file(const fs::path& root, const std::string& rel, http::ResponseWriter& out) {
        auto file = ui_file(root, rel);
        if (!file) return not_found(out);
        respond(out, 200, ui_content_type(*file), read_file(*file));
    }

    void serve_index(http::ResponseWriter& out) {
        std::string html = read_file(options.ui_dir / "index.html");
        respond(out, 200, "text/html; charset=utf-8",
                inject_head_script(html, platform::http_bridge_script(BRIDGE_OBJECT, prefix() + "api/", methods)));
    }

    void handle(const http::ServerRequest& req, http::ResponseWriter& out) {
        // Checked before the path, so the answer to a foreign Host or Origin does not depend on
        // whether the secret was right.
        const bool host_ok = ui_host_allowed(req.header("host"), port);
        const bool origin_ok = ui_origin_allowed(req.header("origin"), port);
        if (!host_ok || !origin_ok) return respond(out, 403, "text/plain; charset=utf-8", "Verboten");
        const std::string path = req.target.substr(0, req.target.find('?'));
        // Without the closing slash the browser would resolve the page's relative links against
        // the server's root instead of the secret folder.
        if (path == "/" + secret) return respond(out, 302, "text/plain; charset=utf-8", "", {{"Location", prefix()}});
        if (path.compare(0, prefix().size(), prefix()) != 0) return not_found(out);
        // The prefix is compared before decoding, so the secret must arrive literally; only the
        // rest may use escapes.
        const std::optional<std::string> rel = percent_decoded(std::string_view(path).substr(prefix().size()));
        if (!rel) return not_found(out);
        // POST reaches bridge methods only, and every other HTTP method falls through to the
        // files, so following a plain link cannot trigger a call.
        if (req.method == "POST") {
            static const std::string api_segment = "api/";
            if (rel->compare(0, api_segment.size(), api_segment) != 0) return not_found(out);
            return respond(out, 200, "application/json; charset=utf-8",
                           answer_call(rel->substr(api_segment.size()), req.body));
        }
        if (rel->empty() || *rel == "index.html") return serve_index(out);
        static const std::string lib = "lib/mapbox-gl/";
        // Tried before ui_dir, so this prefix hides a folder of the same name there.
        if (rel->compare(0, lib.size(), lib) == 0) return serve_file(options.map_library_dir, rel->substr(lib.size()), out);
        static const std::string docs = "docs/";
        if (rel->compare(0, docs.size(), docs) == 0 && !options.docs_dir.empty())
            return serve_file(options.docs_dir, rel->substr(docs.size()), out);
        serve_file(options.ui_dir, *rel, out);
    }
};

UiServer::UiServer(Api& api, UiServerOptions options) : impl_(std::make_unique<Impl>(api, std::move(options))) {
    // The gate is opened here and nowhere else, so a server once stopped lets no request in, even
    // if start() is called again.
    impl_->gate->impl = impl_.get();
}

UiServer::~UiServer() { stop(); }

uint16_t UiServer::start() {
    Impl& s = *impl_;
    http::ServerOptions so;
    so.port = s.options.port;
    so.head_deadline = s.options.head_deadline;
    so.max_body_bytes = UI_MAX_BODY_BYTES;
    s.server = std::make_unique<http::LoopbackServer>(so);
    std::shared_ptr<Impl::Gate> gate = s.gate;
    // Every path below the secret; anything else never reaches a handler.
    s.server->add_route(s.secret, [gate](const http::ServerRequest& req, http::ResponseWriter& out) {
        Impl* impl = nullptr;
        {
            // Reading impl and counting up happen under one lock, so stop() either sees this
            // request in active or has already cleared impl.
            std::lock_guard lock(gate->mu);
            impl = gate->impl;
            if (impl) ++gate->active;
        }
        if (!impl) return;  // stopped: the connection closes unanswered
        // Leaves the gate on an exception too; otherwise active would stay above 0 and stop()
        // would wait forever.
        struct Leave {
            Impl::Gate& g;
            ~Leave() {
                std::lock_guard lock(g.mu);
                if (--g.active == 0) g.idle.notify_all();
            }
        } leave{*gate};
        impl->handle(req, out);
    });
    try {
        s.port = s.server->start();
    } catch (const std::exception&) {
        s.server.reset();
        if (s.options.port == 0) throw Error(Msg("frame.no_free_port"));
        throw Error(Msg("frame.port_taken", {{"port", std::to_string(s.options.port)}}));
    }
    return s.port;
}

std::string UiServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + impl_->prefix(); }

// Must not be called from inside a bridge call: that request counts as active, so the wait would
// never end.
void UiServer::stop() {
    if (!impl_) return;
    if (impl_->server) impl_->server->stop();
    // Calls in flight finish; none starts after this.
    std::unique_lock lock(impl_->gate->mu);
    impl_->gate->impl = nullptr;
    // The wait releases the mutex while it sleeps, which leaving requests need to count themselves
    // down.
    impl_->gate->idle.wait(lock, [&] { return impl_->gate->active == 0; });
}

}  // namespace lt::app
