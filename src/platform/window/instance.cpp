// The single window over GtkApplication's uniqueness on the session bus.
#include "platform/window/instance.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace lt::platform {

namespace {

// How long a later start waits for the first one to take its files.
constexpr int HANDOVER_TIMEOUT_MS = 5000;

// Takes over the error and frees it, so the caller must not use it afterwards. Null, or an error
// without a message, gives a general text.
std::string error_text(GError* error) {
    std::string text = error && error->message ? error->message : "unbekannter Fehler";
    if (error) g_error_free(error);
    return text;
}

// The platform data GApplication sends along: the startup notification of
// the launcher, so the first window may come to the front.
GVariant* platform_data() {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    // Each entry is added only when its variable is set and not empty. The finished dictionary is
    // a floating variant, which the g_variant_new call in claim takes over.
    if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id && *id)
        g_variant_builder_add(&b, "{sv}", "desktop-startup-id", g_variant_new_string(id));
    if (const char* token = std::getenv("XDG_ACTIVATION_TOKEN"); token && *token)
        g_variant_builder_add(&b, "{sv}", "activation-token", g_variant_new_string(token));
    return g_variant_builder_end(&b);
}

// GApplication's object path for an id: "/" and the id with "." as "/"
// and "-" as "_".
std::string object_path_of(const std::string& app_id) {
    // "app.lumotrek.studio" becomes "/app/lumotrek/studio", and "a.b-c" becomes "/a/b_c". The
    // remote call in claim reaches the other process only under exactly this path.
    std::string path = "/" + app_id;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

}  // namespace

// Held on the heap because the application's signal handlers keep its raw address, which has to
// stay the same while the application can emit signals.
struct SingleInstance::State {
    std::string app_id;
    GtkApplication* app = nullptr;
    std::function<void(const std::vector<std::string>&)> handler;

    void hand(const std::vector<std::string>& paths) const {
        // Without a handler the paths of a later start are dropped, though that start still gets
        // its answer.
        if (handler) handler(paths);
    }
};

SingleInstance::SingleInstance(std::string app_id) : state_(std::make_unique<State>()) {
    state_->app_id = std::move(app_id);
}

SingleInstance::~SingleInstance() {
    if (state_->app) g_object_unref(state_->app);
}

void SingleInstance::on_handover(std::function<void(const std::vector<std::string>&)> handler) {
    state_->handler = std::move(handler);
}

// Works in order: check the id, create the application once, register it, then tell from the
// registration whether this process is the first. Each return sets detail, if given, and each
// failure ends in alone, so the caller can still open a window of its own.
SingleInstance::Role SingleInstance::claim(const std::vector<std::string>& paths, std::string* detail) {
    State& s = *state_;
    auto say = [&](std::string text) {
        if (detail) *detail = std::move(text);
    };
    if (!g_application_id_is_valid(s.app_id.c_str())) {
        say("ungültige Anwendungs-ID: " + s.app_id);
        return Role::alone;
    }
    if (!s.app) {
        s.app = gtk_application_new(s.app_id.c_str(), G_APPLICATION_HANDLES_OPEN);
        // Activation carries no files, so the handler gets an empty list.
        g_signal_connect(s.app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                             static_cast<State*>(data)->hand({});
                         }),
                         &s);
        g_signal_connect(s.app, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint n, gchar*, gpointer data) {
                             std::vector<std::string> out;
                             for (gint i = 0; i < n; ++i) {
                                 // A file without a local path gives null and is left out, so the
                                 // list can be shorter than n, even empty.
                                 if (char* p = g_file_get_path(files[i])) {
                                     out.emplace_back(p);
                                     g_free(p);
                                 }
                             }
                             static_cast<State*>(data)->hand(out);
                         }),
                         &s);
    }
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(s.app), nullptr, &error)) {
        say("Anmeldung am Session-Bus fehlgeschlagen: " + error_text(error));
        return Role::alone;
    }
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(s.app));
    // Registration also succeeds without a session bus, and the application then counts as not
    // remote. So the missing connection has to be told apart here, or a start nobody can reach
    // would call itself first.
    if (!g_application_get_is_remote(G_APPLICATION(s.app))) {
        if (!bus) {
            say("kein Session-Bus: jeder Start öffnet sein eigenes Fenster");
            return Role::alone;
        }
        say("Einzelinstanz " + s.app_id + " angemeldet");
        return Role::first;
    }
    if (!bus) {
        say("keine Verbindung zum laufenden Fenster");
        return Role::alone;
    }
    // The call waits for the first start's answer, so a start whose files
    // went nowhere (a hung window) opens its own window instead.
    GVariant* parameters;
    const char* method;
    if (paths.empty()) {
        method = "Activate";
        parameters = g_variant_new("(@a{sv})", platform_data());
    } else {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE_STRING_ARRAY);
        for (const std::string& p : paths) {
            // A relative path is resolved against this process's directory here, so the URI means
            // the same file to the other process, which may run elsewhere.
            GFile* f = g_file_new_for_path(p.c_str());
            char* uri = g_file_get_uri(f);
            g_variant_builder_add(&uris, "s", uri);
            g_free(uri);
            g_object_unref(f);
        }
        method = "Open";
        parameters = g_variant_new("(ass@a{sv})", &uris, "", platform_data());
    }
    // Blocks the GUI thread for up to 5000 ms. The call takes over the floating parameters, so
    // they are not released here on either outcome.
    GVariant* reply = g_dbus_connection_call_sync(bus, s.app_id.c_str(), object_path_of(s.app_id).c_str(),
                                                  "org.gtk.Application", method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, HANDOVER_TIMEOUT_MS, nullptr, &error);
    if (!reply) {
        say("das laufende Fenster antwortet nicht (" + error_text(error) + "): eigenes Fenster");
        return Role::alone;
    }
    // The reply's content is not needed; its arrival shows that the other process handled the
    // call.
    g_variant_unref(reply);
    say(paths.empty() ? "an das laufende Fenster übergeben"
                      : std::to_string(paths.size()) + " Datei(en) an das laufende Fenster übergeben");
    return Role::handed_over;
}

}  // namespace lt::platform
