#include "app/ui_server.h"

#include <httplib.h>

#include <thread>

#include "base/logger.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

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

std::string dump_json(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string failure_text(const std::string& error) { return dump_json(Json{{"ok", false}, {"error", error}}); }

void common_headers(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    // The secret is in every URL; no request may carry it to another site.
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Content-Security-Policy", "frame-ancestors 'self'");
}

}  // namespace

// --- rules ---

bool ui_host_allowed(const std::string& host, uint16_t port) {
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool ui_origin_allowed(const std::string& origin, uint16_t port) {
    if (origin.empty()) return true;
    const std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

std::optional<fs::path> ui_file(const fs::path& root, const std::string& relative) {
    if (relative.empty() || relative.find('\\') != std::string::npos || relative.find('\0') != std::string::npos)
        return std::nullopt;
    fs::path rel(relative);
    if (rel.is_absolute()) return std::nullopt;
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
    if (b != base.end()) return std::nullopt;
    if (!fs::is_regular_file(full, ec)) return std::nullopt;
    return full;
}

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

std::string http_bridge_script(const std::string& api_base, const std::vector<std::string>& methods) {
    const std::string name = Json(BRIDGE_OBJECT).dump();
    // Same promise semantics as the window's bridge: every call settles with
    // the parsed answer, and a failure on the way with {ok: false, error}.
    std::string s =
        "(function () {\n"
        "  'use strict';\n"
        "  if (Object.prototype.hasOwnProperty.call(window, " + name + ")) return;\n"
        "  var base = " + Json(api_base).dump() + ";\n"
        "  function failure(e) { return { ok: false, error: String((e && e.message) || e) }; }\n"
        "  function call(method, args) {\n"
        "    var body;\n"
        "    try { body = JSON.stringify(args); } catch (e) { return Promise.resolve(failure(e)); }\n"
        "    return fetch(base + method, { method: 'POST', headers: { 'Content-Type': 'application/json' },\n"
        "                                  body: body, cache: 'no-store', credentials: 'omit' })\n"
        "      .then(function (r) { return r.text(); })\n"
        "      .then(function (text) { return JSON.parse(text); })\n"
        "      .catch(failure);\n"
        "  }\n"
        "  var api = Object.create(null);\n"
        "  " + dump_json(Json(methods)) + ".forEach(function (m) {\n"
        "    api[m] = function () { return call(m, Array.prototype.slice.call(arguments)); };\n"
        "  });\n"
        "  Object.freeze(api);\n"
        "  Object.defineProperty(window, " + name + ", { value: Object.freeze({ api: api }), enumerable: true });\n"
        "})();\n";
    return s;
}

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

struct UiServer::Impl {
    Api& api;
    UiServerOptions options;
    std::string secret = random_hex(32);
    httplib::Server server;
    std::thread thread;
    uint16_t port = 0;
    std::vector<std::string> methods = page_method_names();

    Impl(Api& a, UiServerOptions o) : api(a), options(std::move(o)) {}

    std::string prefix() const { return "/" + secret + "/"; }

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

    void serve_file(const fs::path& root, const std::string& rel, httplib::Response& res) {
        auto file = ui_file(root, rel);
        if (!file) {
            res.status = 404;
            res.set_content("Nicht gefunden", "text/plain; charset=utf-8");
            return;
        }
        res.set_content(read_file(*file), ui_content_type(*file));
    }

    void serve_index(httplib::Response& res) {
        std::string html = read_file(options.ui_dir / "index.html");
        res.set_content(inject_head_script(html, http_bridge_script(prefix() + "api/", methods)),
                        "text/html; charset=utf-8");
    }

    void install_routes() {
        server.new_task_queue = [n = options.threads] { return new httplib::ThreadPool(n); };
        server.set_payload_max_length(UI_MAX_BODY_BYTES);
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            common_headers(res);
            const bool host_ok = ui_host_allowed(req.get_header_value("Host"), port);
            const bool origin_ok = ui_origin_allowed(req.get_header_value("Origin"), port);
            if (!host_ok || !origin_ok) {
                res.status = 403;
                res.set_content("Verboten", "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.path.compare(0, prefix().size(), prefix()) != 0 && req.path != "/" + secret) {
                res.status = 404;
                res.set_content("Nicht gefunden", "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/" + secret) {
                res.status = 302;
                res.set_header("Location", prefix());
                return;
            }
            const std::string rel = req.path.substr(prefix().size());
            if (rel.empty() || rel == "index.html") return serve_index(res);
            static const std::string lib = "lib/mapbox-gl/";
            if (rel.compare(0, lib.size(), lib) == 0) return serve_file(options.map_library_dir, rel.substr(lib.size()), res);
            static const std::string docs = "docs/";
            if (rel.compare(0, docs.size(), docs) == 0 && !options.docs_dir.empty())
                return serve_file(options.docs_dir, rel.substr(docs.size()), res);
            serve_file(options.ui_dir, rel, res);
        });
        server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            static const std::string api_segment = "api/";
            const std::string rel = req.path.substr(prefix().size());
            if (rel.compare(0, api_segment.size(), api_segment) != 0) {
                res.status = 404;
                res.set_content("Nicht gefunden", "text/plain; charset=utf-8");
                return;
            }
            res.set_content(answer_call(rel.substr(api_segment.size()), req.body), "application/json; charset=utf-8");
        });
        server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "Unbekannter Fehler";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            res.status = 500;
            res.set_content(what, "text/plain; charset=utf-8");
        });
    }
};

UiServer::UiServer(Api& api, UiServerOptions options) : impl_(std::make_unique<Impl>(api, std::move(options))) {
    impl_->install_routes();
}

UiServer::~UiServer() { stop(); }

uint16_t UiServer::start() {
    Impl& s = *impl_;
    if (s.options.port == 0) {
        int p = s.server.bind_to_any_port("127.0.0.1");
        if (p <= 0) throw Error("Kein freier Port auf 127.0.0.1");
        s.port = static_cast<uint16_t>(p);
    } else {
        if (!s.server.bind_to_port("127.0.0.1", s.options.port))
            throw Error("Port " + std::to_string(s.options.port) + " auf 127.0.0.1 ist nicht frei");
        s.port = s.options.port;
    }
    s.thread = logger::start_thread("ui-server", [&s] { s.server.listen_after_bind(); });
    return s.port;
}

std::string UiServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + impl_->prefix(); }

void UiServer::stop() {
    if (!impl_) return;
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace lt::app
