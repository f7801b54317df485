// The window itself: GTK window, menu bar, web view, what the view may load,
// drops and closing.
#include "platform/window/window.h"

#include <glib-unix.h>

#include <csignal>
#include <cstring>

#include "base/logger.h"
#include "platform/window/shell.h"

namespace lt::platform {

namespace {

// Builds the window around the web view and ties their signals to the shared State. The
// constructor installs the bridge, creates the view and connects the handlers; show() loads the
// page and run() holds the main loop until on_destroy quits it. A close request passes through
// on_delete, which may ask first, and then on_destroy, which answers everyone still waiting and
// clears the window and view pointers that later work tests. init_gui has to come first, as it
// fixes the GUI thread on which widgets may be touched; other threads get there through
// post_to_gui.
std::thread::id g_gui_thread;
bool g_gui_ready = false;

// Without a '#' find gives npos and substr keeps the whole text; "index.html#map" becomes
// "index.html".
std::string without_fragment(const std::string& uri) { return uri.substr(0, uri.find('#')); }

void log_refusal(const char* what, const char* uri) {
    logger::get_logger("app")->warn("{} abgelehnt: {}", what, uri ? uri : "(leer)");
}

// --- what the view may load ---

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* s = static_cast<Window::State*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        log_refusal("Neues Fenster", webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
        // The page's links with a new-window target and its window.open calls end here, so no
        // second view without these handlers comes up.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_page_uri(*s, uri)) {
            webkit_policy_decision_use(decision);
        } else {
            // Links, scripts and files dropped on the page would all replace
            // the interface (and with it the bridge's page check).
            log_refusal("Navigation", uri);
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    // Other decisions, such as those on responses, are left to WebKit's default.
    return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* s = static_cast<Window::State*>(data);
    // Runs after each finished load, so also after the reload that on_web_process_terminated
    // starts; on_loaded has to bear being called again.
    if (event != WEBKIT_LOAD_FINISHED || !s->options.on_loaded) return;
    try {
        s->options.on_loaded();
    } catch (const std::exception& e) {
        logger::get_logger("app")->warn("Seite geladen: {}", e.what());
    }
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* s = static_cast<Window::State*>(data);
    logger::get_logger("app")->error("Web-Prozess beendet (Grund {}), lade die Seite neu", static_cast<int>(reason));
    // Loads the configured address, fragment included, so the page starts from the beginning and
    // its script state is lost.
    webkit_web_view_load_uri(view, s->options.page_uri.c_str());
    return TRUE;
}

// --- drops ---

std::vector<DroppedFile> files_of(GtkSelectionData* data) {
    std::vector<DroppedFile> out;
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return out;
    for (gchar** u = uris; *u; ++u) {
        gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
        if (!path) continue;  // not a local file
        gchar* base = g_path_get_basename(path);
        // An entry ending in "a%20b.txt" gives the name "a b.txt" and the decoded full path. Both
        // strings are copied into the record before they are freed.
        out.push_back(DroppedFile{base, path});
        g_free(base);
        g_free(path);
    }
    g_strfreev(uris);
    return out;
}

void hand_over_drop(Window::State& s) {
    // Waits for both halves, whichever comes first. With data before drop, the first call returns
    // here because drag_dropped is false, and the call from on_drag_drop goes on.
    if (!s.drag_has_data || !s.drag_dropped) return;
    std::vector<DroppedFile> files;
    files.swap(s.drag_files);
    // The record is reset before on_drop runs, so a repeated signal or a nested event in the
    // callback cannot deliver the same files twice.
    s.drag_context = nullptr;
    s.drag_has_data = s.drag_dropped = false;
    if (files.empty() || !s.options.on_drop) return;
    try {
        s.options.on_drop(files);
    } catch (const std::exception& e) {
        logger::get_logger("app")->warn("Drop: {}", e.what());
    }
}

void begin_drag(Window::State& s, GdkDragContext* context) {
    // The same context means the other half of the same drag, whose record must stay. A new
    // context discards what an abandoned drag left behind.
    if (s.drag_context == context) return;
    s.drag_context = context;
    s.drag_files.clear();
    s.drag_has_data = s.drag_dropped = false;
}

// Runs before WebKit's own handler, which then dispatches the page's drop
// event; so the record is complete when the page asks for it.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
    auto* s = static_cast<Window::State*>(user);
    gchar* target = gdk_atom_name(gtk_selection_data_get_target(data));
    bool uri_list = target && std::strcmp(target, "text/uri-list") == 0;
    g_free(target);
    // WebKit may request other formats of the same drag; these must not overwrite the file list.
    if (!uri_list) return;
    begin_drag(*s, context);
    s->drag_files = files_of(data);
    s->drag_has_data = true;
    hand_over_drop(*s);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer user) {
    auto* s = static_cast<Window::State*>(user);
    // Needed here too, for sources whose drop signal comes before the data; otherwise the flag
    // would be set on the previous drag's record.
    begin_drag(*s, context);
    s->drag_dropped = true;
    hand_over_drop(*s);
    return FALSE;  // WebKit goes on with the drop
}

// --- menus ---

void on_menu_item(GtkMenuItem* mi, gpointer data) {
    auto* s = static_cast<Window::State*>(data);
    if (g_object_get_data(G_OBJECT(mi), "lt-closes")) {
        // Passes true, so the close question is put as with the window's own button; the entry's
        // script is not looked at.
        request_close(*s, true);
        return;
    }
    const char* script = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "lt-script"));
    if (s->view && script)
        webkit_web_view_evaluate_javascript(s->view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// F10 opens the bar (GTK's own key for menu bars); the entries' keys work
// wherever the focus is, the page included.
GtkWidget* build_menu_bar(Window::State& s) {
    GtkWidget* bar = gtk_menu_bar_new();
    GtkAccelGroup* keys = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(s.window), keys);
    for (const Menu& m : s.options.menus) {
        GtkWidget* top = gtk_menu_item_new_with_label(m.title.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), keys);
        for (const MenuItem& item : m.items) {
            GtkWidget* w;
            // An empty label stands for a separator, which gets no handler and no key.
            if (item.label.empty()) {
                w = gtk_separator_menu_item_new();
            } else {
                w = gtk_menu_item_new_with_label(item.label.c_str());
                if (item.closes_window) g_object_set_data(G_OBJECT(w), "lt-closes", GINT_TO_POINTER(1));
                else g_object_set_data_full(G_OBJECT(w), "lt-script", g_strdup(item.script.c_str()), g_free);
                g_signal_connect(w, "activate", G_CALLBACK(on_menu_item), &s);
                guint key = 0;
                GdkModifierType mods{};
                // "<Control>q" gives the key q with the Control modifier. Text that cannot be
                // parsed leaves key at 0, which leads to the warning below; the entry itself still
                // works by mouse.
                if (!item.accel.empty()) gtk_accelerator_parse(item.accel.c_str(), &key, &mods);
                if (key) gtk_widget_add_accelerator(w, "activate", keys, key, mods, GTK_ACCEL_VISIBLE);
                else if (!item.accel.empty())
                    logger::get_logger("app")->warn("Menü: unbekannte Taste {}", item.accel);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(sub), w);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    // The window and the submenus hold their own references to the group by now.
    g_object_unref(keys);
    return bar;
}

// --- closing ---

void ask_before_closing(Window::State& s, const CloseQuestion& q) {
    // The texts go in as arguments to "%s", so a percent sign in them is shown and not read as a
    // format.
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(s.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", q.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", q.text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), q.title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(d), q.cancel.c_str(), GTK_RESPONSE_CANCEL, q.quit.c_str(), GTK_RESPONSE_ACCEPT,
                           nullptr);
    // Enter keeps the work; quitting takes a deliberate choice.
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         auto* st = static_cast<Window::State*>(data);
                         st->close_dialog = nullptr;
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                         // Escape or closing the question gives another response and leaves the
                         // window open. On accept the flag is set before the new close request,
                         // which passes through on_delete again and would otherwise ask a second
                         // time.
                         if (response == GTK_RESPONSE_ACCEPT && st->window) {
                             st->close_confirmed = true;
                             gtk_window_close(GTK_WINDOW(st->window));
                         }
                     }),
                     &s);
    s.close_dialog = d;
    gtk_widget_show_all(d);
    gtk_window_present(GTK_WINDOW(d));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* s = static_cast<Window::State*>(data);
    if (!s->closing_ran && !s->close_confirmed && s->options.close_question) {
        // The question is already up, so a second close request only brings it forward.
        if (s->close_dialog) {
            gtk_window_present(GTK_WINDOW(s->close_dialog));
            return TRUE;
        }
        std::optional<CloseQuestion> question;
        try {
            question = s->options.close_question();
        } catch (const std::exception& e) {
            logger::get_logger("app")->warn("Schließen-Frage: {}", e.what());
        }
        // No question, whether close_question returned none or threw, means the window closes
        // without asking.
        if (question) {
            ask_before_closing(*s, *question);
            return TRUE;  // the answer closes it, or not
        }
    }
    if (!s->closing_ran) {
        // Set before the callback, so on_closing runs at most once even if another close request
        // comes in while it runs.
        s->closing_ran = true;
        if (s->options.on_closing) {
            try {
                s->options.on_closing();
            } catch (const std::exception& e) {
                logger::get_logger("app")->error("_on_closing: {}", e.what());
            }
        }
    }
    return FALSE;  // closing goes on
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* s = static_cast<Window::State*>(data);
    const char* title = webkit_web_view_get_title(view);
    // A page without a title yet keeps the title from the options.
    if (s->window && title && *title) gtk_window_set_title(GTK_WINDOW(s->window), title);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* s = static_cast<Window::State*>(data);
    {
        // No window, no dialogs: waiting workers get their empty answer.
        std::lock_guard lock(s->dialog_mu);
        s->dialogs_closed = true;
        for (auto& w : s->dialog_waits) w->finish({});
    }
    // Done while the view is still there; afterwards the null pointers tell queued GUI work, such
    // as a late evaluate(), that it has nothing to act on.
    drop_pending_replies(*s);
    s->window = nullptr;
    s->view = nullptr;
    if (s->loop) g_main_loop_quit(s->loop);
}

void apply_background(GtkWidget* window, WebKitWebView* view, const std::string& colour) {
    GdkRGBA rgba;
    // An unreadable colour leaves both backgrounds as they are and keeps the text out of the CSS
    // rule. A good one is set on the view, for the time before the page paints, and on the window
    // around it.
    if (!gdk_rgba_parse(&rgba, colour.c_str())) return;
    webkit_web_view_set_background_color(view, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + colour + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

}  // namespace

// --- process-wide ---

void set_program_name(const std::string& name) { g_set_prgname(name.c_str()); }

// Later calls return true at once and do not move the GUI thread. After a failure nothing is
// recorded, so the call can be repeated; reason is written only then.
bool init_gui(std::string* reason) {
    if (g_gui_ready) return true;
    if (!gtk_init_check(nullptr, nullptr)) {
        if (reason) *reason = "kein Display (DISPLAY nicht gesetzt oder X-Server nicht erreichbar)";
        return false;
    }
    g_gui_thread = std::this_thread::get_id();
    g_gui_ready = true;
    // The interface is dark; menus and dialogs follow it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return true;
}

// False on every thread until init_gui has succeeded.
bool on_gui_thread() { return g_gui_ready && std::this_thread::get_id() == g_gui_thread; }

void post_to_gui(std::function<void()> fn) {
    // GLib passes on only a pointer, so the function moves to the heap. The destroy notify deletes
    // it after its one run, and also if the source is removed unrun; its captures live until then.
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the clock, so with a timeout of 0 a condition that already
    // holds still gives true. The 2 ms sleep comes only when no event was pending, so a busy queue
    // is worked off without delay.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The exact text counts apart from the fragment: another query string makes it a different page.
bool is_page_uri(const Window::State& s, const std::string& uri) { return without_fragment(uri) == s.page_base; }

// --- window ---

Window::Window(WindowOptions options) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.options = std::move(options);
    s.page_base = without_fragment(s.options.page_uri);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Before the view exists and loads anything, so the script is in place for the first document.
    // The view pointer is still null here, which on_message tests.
    install_bridge(state_, content);
    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          content, nullptr));
    // The view holds its own references to both objects.
    g_object_unref(content);
    g_object_unref(context);

    WebKitSettings* settings = webkit_web_view_get_settings(s.view);
    webkit_settings_set_enable_developer_extras(settings, s.options.inspector);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, s.options.inspector);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The interface is made of ES modules beside the page; WebKit fetches
    // modules with CORS, which a file:// page (an opaque origin) only passes
    // with this switch. The page itself is ours: navigation stays limited to
    // it (on_decide_policy).
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);

    // The handlers get State's plain address. It stays valid because state_ owns State on the heap
    // and the destructor disconnects them before letting go.
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
    g_signal_connect(s.view, "permission-request", G_CALLBACK(on_permission_request), &s);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
    g_signal_connect(s.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &s);
    g_signal_connect(s.view, "drag-data-received", G_CALLBACK(on_drag_data_received), &s);
    g_signal_connect(s.view, "drag-drop", G_CALLBACK(on_drag_drop), &s);
    if (s.options.title_from_page) g_signal_connect(s.view, "notify::title", G_CALLBACK(on_title_changed), &s);

    s.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s.window), s.options.title.c_str());
    GdkGeometry hints{};
    hints.min_width = s.options.min_width;
    hints.min_height = s.options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(s.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    const WindowGeometry& g = s.options.geometry;
    // A width or height of 0 or less leaves the size to GTK; below, a negative x or y leaves the
    // position to the window manager.
    if (g.width > 0 && g.height > 0) gtk_window_set_default_size(GTK_WINDOW(s.window), g.width, g.height);
    if (g.x >= 0 && g.y >= 0) gtk_window_move(GTK_WINDOW(s.window), g.x, g.y);
    if (s.options.maximized) gtk_window_maximize(GTK_WINDOW(s.window));
    apply_background(s.window, s.view, s.options.background);
    // The theme's icon comes first, as it exists in several sizes; the file is used when the theme
    // does not have the name.
    if (!s.options.icon_name.empty() &&
        gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), s.options.icon_name.c_str())) {
        gtk_window_set_icon_name(GTK_WINDOW(s.window), s.options.icon_name.c_str());
    } else if (!s.options.icon_file.empty()) {
        gtk_window_set_icon_from_file(GTK_WINDOW(s.window), s.options.icon_file.c_str(), nullptr);
    }

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (!s.options.menus.empty()) gtk_box_pack_start(GTK_BOX(box), build_menu_bar(s), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(s.view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(s.window), box);

    g_signal_connect(s.window, "delete-event", G_CALLBACK(on_delete), &s);
    g_signal_connect(s.window, "destroy", G_CALLBACK(on_destroy), &s);

    if (s.options.close_on_signals) {
        // A terminal's Ctrl-C or a session's SIGTERM takes the same way out
        // as the window's close button, so the geometry is kept and the
        // prepared page removed.
        auto close_window = +[](gpointer data) -> gboolean {
            // GLib calls this from the main loop and not inside the signal handler, so GTK may be
            // used. The ask argument is left at false: no question is put.
            request_close(*static_cast<State*>(data));
            // The source stays installed, so a further signal asks again and the id is still valid
            // when the destructor removes it.
            return G_SOURCE_CONTINUE;
        };
        s.signal_sources.push_back(g_unix_signal_add(SIGINT, close_window, &s));
        s.signal_sources.push_back(g_unix_signal_add(SIGTERM, close_window, &s));
    }
}

// The order matters: signal sources first, as they hold State's address, then the waiting workers,
// then the pool, then the widgets. Has to run on the GUI thread.
Window::~Window() {
    State& s = *state_;
    for (guint id : s.signal_sources) g_source_remove(id);
    s.signal_sources.clear();
    {
        std::lock_guard lock(s.dialog_mu);
        s.dialogs_closed = true;
        for (auto& w : s.dialog_waits) w->finish({});
    }
    // Joins workers, so the dialog waits had to be answered above; one asleep in run_file_dialog
    // would never return. Calls already running are waited for.
    if (s.pool) s.pool->stop();
    if (s.window) {
        // With the handlers gone, the destroy below runs neither on_delete nor on_destroy, so
        // on_closing is not called and the cleanup they would do is done here.
        g_signal_handlers_disconnect_by_data(s.window, &s);
        if (s.view) g_signal_handlers_disconnect_by_data(s.view, &s);
        drop_pending_replies(s);
        gtk_widget_destroy(s.window);
        s.window = nullptr;
        s.view = nullptr;
    }
    if (s.loop) {
        g_main_loop_unref(s.loop);
        s.loop = nullptr;
    }
}

void Window::show() {
    State& s = *state_;
    if (!s.window) return;
    gtk_widget_show_all(s.window);
    // The address is null until the first load, so showing the window again does not reload the
    // page.
    if (!webkit_web_view_get_uri(s.view)) webkit_web_view_load_uri(s.view, s.options.page_uri.c_str());
}

void Window::run() {
    State& s = *state_;
    show();
    if (!s.window) return;
    // Created before it runs so that on_destroy has something to quit. It is kept for a further
    // run() and released in the destructor.
    if (!s.loop) s.loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(s.loop);
}

bool Window::is_open() const { return state_->window != nullptr; }

void Window::evaluate(const std::string& script) {
    // The queued function holds State itself, so it may run after the Window object has gone; it
    // then finds no view and does nothing.
    std::shared_ptr<State> s = state_;
    post_to_gui([s, script] {
        if (s->view)
            webkit_web_view_evaluate_javascript(s->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
    });
}

// Runs body as the body of an async function, so it can use await and return. "return 1 + 2" ends
// in done(true, "3"), a thrown error in done(false, message). With the view gone, done is called
// before this returns.
void Window::run_script(const std::string& body, std::function<void(bool, const std::string&)> done) {
    State& s = *state_;
    if (!s.view) {
        done(false, "Fenster geschlossen");
        return;
    }
    auto* heap = new std::function<void(bool, const std::string&)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        s.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // Owns the callback from here on, so it is freed on each way out.
            std::unique_ptr<std::function<void(bool, const std::string&)>> cb(
                static_cast<std::function<void(bool, const std::string&)>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                std::string message = error ? error->message : "unbekannter Fehler";
                if (error) g_error_free(error);
                (*cb)(false, message);
                return;
            }
            std::string json = "null";
            // A body that returns nothing gives undefined, which has no JSON form; the text stays
            // "null", as it does when the conversion fails.
            if (!jsc_value_is_undefined(value)) {
                char* text = jsc_value_to_json(value, 0);
                if (text) json = text;
                g_free(text);
            }
            g_object_unref(value);
            (*cb)(true, json);
        },
        heap);
}

WindowGeometry Window::geometry() const {
    WindowGeometry g;
    // After closing only the default geometry is left, so a caller that keeps it reads it by
    // on_closing, when the window still exists.
    if (!state_->window) return g;
    gtk_window_get_size(GTK_WINDOW(state_->window), &g.width, &g.height);
    gtk_window_get_position(GTK_WINDOW(state_->window), &g.x, &g.y);
    return g;
}

std::string Window::current_uri() const {
    if (!state_->view) return {};
    const char* uri = webkit_web_view_get_uri(state_->view);
    return uri ? uri : "";
}

void Window::close() {
    std::shared_ptr<State> s = state_;
    // Can be called from any thread, and closes without the question, as ask is left at false.
    post_to_gui([s] { request_close(*s); });
}

void Window::present() {
    if (state_->window) gtk_window_present(GTK_WINDOW(state_->window));
}

}  // namespace lt::platform
