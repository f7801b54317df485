// The page's way into the program: a frozen script object whose methods post
// a message to the shell and get a promise of the answer. The shell runs the
// call on a worker thread and answers on the GUI thread, where WebKit wants
// it.
#include <exception>

#include "base/logger.h"
#include "base/json.h"
#include "base/message_json.h"
#include "platform/window/bridge_script.h"
#include "platform/window/shell.h"

namespace lt::platform {

namespace {

// Answers script calls from the page. on_message checks the sender, parks the reply in
// State::replies under a new id and passes the call to CallPool; the worker's result comes back
// through post_to_gui to deliver, which looks the id up and replies. The replies map is touched on
// the GUI thread only, so it has no lock. install_bridge has to run before the page loads, and
// drop_pending_replies when the view goes, so that the parked replies are still answered and their
// references released.
constexpr const char* MESSAGE_HANDLER = "lumotrekBridge";
// With 16 calls blocked, say in file dialogs, the seventeenth waits in the queue until one of them
// returns.
constexpr size_t MAX_CALL_THREADS = 16;

std::string failure_json(const std::string& error) {
    Json out{{"ok", false}, {"error", error}};
    if (auto m = match_message(error)) add_message_id(out, *m);
    // Error text can hold bytes that are not UTF-8. The replace handler substitutes them, where
    // the default one would throw out of the catch blocks that call this.
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void reply_now(WebKitScriptMessageReply* reply, JSCContext* ctx, const std::string& json) {
    JSCValue* v = jsc_value_new_string(ctx, json.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
}

void deliver(Window::State& s, uint64_t id, const std::string& json) {
    auto it = s.replies.find(id);
    if (it == s.replies.end()) return;  // the view went away meanwhile
    PendingReply p = it->second;
    s.replies.erase(it);
    reply_now(p.reply, p.context, json);
    webkit_script_message_reply_unref(p.reply);
    g_object_unref(p.context);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto& holder = *static_cast<std::weak_ptr<Window::State>*>(data);
    // The signal closure holds a weak reference, so the content manager does not keep State alive;
    // the lock does for the length of this call.
    std::shared_ptr<Window::State> s = holder.lock();
    JSCContext* ctx = jsc_value_get_context(value);
    if (!s || !s->view) {
        reply_now(reply, ctx, failure_json("Fenster geschlossen"));
        return TRUE;
    }
    const char* uri = webkit_web_view_get_uri(s->view);
    if (!uri || !is_page_uri(*s, uri)) {
        logger::get_logger("app")->warn("Bridge-Aufruf abgelehnt: Seite ist {}", uri ? uri : "(keine)");
        reply_now(reply, ctx, failure_json("Bridge-Aufruf abgelehnt"));
        return TRUE;
    }

    std::string method;
    std::string args = "[]";
    try {
        if (!jsc_value_is_string(value)) throw std::runtime_error("not text");
        char* text = jsc_value_to_string(value);
        Json msg = Json::parse(text ? text : "");
        g_free(text);
        method = msg.at("method").get<std::string>();
        // {"method":"save","args":[1]} gives the method save and the args text [1]. Args that are
        // absent or not an array stay [], and a missing method throws into the catch below.
        if (msg.contains("args") && msg["args"].is_array()) args = msg["args"].dump();
    } catch (...) {
        reply_now(reply, ctx, failure_json("Ungültiger Bridge-Aufruf"));
        return TRUE;
    }

    uint64_t id = s->next_call++;
    // WebKit lends the reply and the context for this handler call, so both are referenced until
    // deliver or drop_pending_replies lets them go. Ids count up and are not reused, so a late
    // result cannot reach another call's reply.
    s->replies[id] = PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(ctx))};
    s->pool->submit([s, id, method = std::move(method), args = std::move(args)] {
        std::string result;
        try {
            result = s->options.handler ? s->options.handler(method, args) : failure_json("Keine Bridge");
        } catch (const std::exception& e) {
            result = failure_json(e.what());
        } catch (...) {
            result = failure_json("Unbekannter Fehler");
        }
        post_to_gui([s, id, result = std::move(result)] { deliver(*s, id, result); });
    });
    return TRUE;
}

}  // namespace

// --- call pool ---

CallPool::CallPool(size_t max_threads) : max_threads_(max_threads) {}

CallPool::~CallPool() { stop(); }

void CallPool::submit(std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    // A thread starts only when none is idle and the limit is not reached. Otherwise the job stays
    // queued; a notify that finds no sleeper loses nothing, as work() tests the queue before it
    // sleeps.
    if (idle_ == 0 && threads_.size() < max_threads_) {
        threads_.push_back(logger::start_thread("bridge", [this] { work(); }));
    } else {
        cv_.notify_one();
    }
}

void CallPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        std::function<void()> job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // its captures go before the lock is taken again
        lock.lock();
    }
}

void CallPool::stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        queue_.clear();
        // Moved out so the joins run without mu_, which a worker needs to see stopping_ and leave.
        // A second stop() finds no threads to join. A worker must not call this, since it would
        // join itself.
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// --- installation ---

void install_bridge(const std::shared_ptr<Window::State>& s, WebKitUserContentManager* content) {
    s->pool = std::make_unique<CallPool>(MAX_CALL_THREADS);
    WebKitUserScript* script = webkit_user_script_new(
        message_bridge_script(s->options.bridge_object, MESSAGE_HANDLER, s->options.methods).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER, nullptr);
    auto* holder = new std::weak_ptr<Window::State>(s);
    g_signal_connect_data(content, (std::string("script-message-with-reply-received::") + MESSAGE_HANDLER).c_str(),
                          G_CALLBACK(on_message), holder,
                          [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<Window::State>*>(p); },
                          GConnectFlags(0));
}

void drop_pending_replies(Window::State& s) {
    for (auto& [id, p] : s.replies) {
        webkit_script_message_reply_return_error_message(p.reply, "Fenster geschlossen");
        webkit_script_message_reply_unref(p.reply);
        g_object_unref(p.context);
    }
    // With the map empty, deliver ignores results that arrive later and a second call here does
    // nothing.
    s.replies.clear();
}

}  // namespace lt::platform
