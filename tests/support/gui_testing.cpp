#include "support/gui_testing.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/text.h"

namespace fs = std::filesystem;

namespace lt::testing {

// An empty optional means the GUI is ready; otherwise the text says why it is not.
std::optional<std::string> gui_unavailable() {
    std::string reason;
    if (platform::init_gui(&reason)) return std::nullopt;
    return reason;
}

// The condition is never true, so the loop runs for the full time and handles events, which a
// sleep would not.
void pump_for(std::chrono::milliseconds d) {
    platform::pump_until([] { return false; }, d);
}

// The body is run as a function body and must return a value, which comes back as JSON text. The
// callback fires while pump_until turns the loop. A timeout and a script error both throw, with
// different messages.
Json page_eval(platform::Window& w, const std::string& body, std::chrono::milliseconds timeout) {
    bool done = false, ok = false;
    std::string result;
    w.run_script(body, [&](bool good, const std::string& text) {
        done = true;
        ok = good;
        result = text;
    });
    if (!platform::pump_until([&] { return done; }, timeout)) throw std::runtime_error("page script timed out");
    if (!ok) throw std::runtime_error("page script failed: " + result);
    return Json::parse(result);
}

// A complete document is not enough: the bridge object must exist too. Its name is inserted as a
// quoted literal, so it needs no escaping by the caller.
void wait_for_page(platform::Window& w, const std::string& bridge_object) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string probe =
        "return document.readyState === 'complete' && !!window[" + Json(bridge_object).dump() + "];";
    // The limit is checked between probes, so one begun just before the end can stretch the wait
    // by its own 5 seconds.
    while (std::chrono::steady_clock::now() < end) {
        try {
            if (page_eval(w, probe, std::chrono::seconds(5)) == Json(true)) return;
        } catch (const std::exception&) {
            // The document may still be on its way.
        }
        pump_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("page did not load");
}

// Hidden windows are listed too. Only the list is freed; the windows still belong to GTK, so the
// pointers hold only as long as the windows do.
std::vector<GtkWindow*> toplevels() {
    std::vector<GtkWindow*> out;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next) out.push_back(GTK_WINDOW(l->data));
    g_list_free(list);
    return out;
}

GtkWindow* find_window(const std::string& title) {
    for (GtkWindow* w : toplevels()) {
        const char* t = gtk_window_get_title(w);
        if (t && title == t) return w;
    }
    return nullptr;
}

// Searches depth first, starting with root itself. The type name must match exactly, so a subclass
// is not found under its parent's name.
GtkWidget* find_widget(GtkWidget* root, const char* type_name) {
    if (!root) return nullptr;
    if (std::strcmp(G_OBJECT_TYPE_NAME(root), type_name) == 0) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* l = children; l && !found; l = l->next) found = find_widget(GTK_WIDGET(l->data), type_name);
    g_list_free(children);
    return found;
}

// Checks visibility because a dialog is listed as a toplevel before it is shown. Returns nullptr
// when the time runs out.
GtkFileChooserDialog* wait_for_file_dialog(std::chrono::milliseconds timeout) {
    GtkFileChooserDialog* found = nullptr;
    platform::pump_until(
        [&] {
            for (GtkWindow* w : toplevels())
                if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)))
                    found = GTK_FILE_CHOOSER_DIALOG(w);
            return found != nullptr;
        },
        timeout);
    return found;
}

namespace {

// A submenu hangs off its item and is not among the item's container children, so the search has
// to step into it explicitly. A matching item is returned without looking into its own submenu.
GtkMenuItem* find_item(GtkWidget* shell, const std::string& label) {
    GtkMenuItem* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* l = children; l && !found; l = l->next) {
        if (!GTK_IS_MENU_ITEM(l->data)) continue;
        GtkMenuItem* item = GTK_MENU_ITEM(l->data);
        const char* text = gtk_menu_item_get_label(item);
        if (text && label == text) {
            found = item;
        } else if (GtkWidget* sub = gtk_menu_item_get_submenu(item)) {
            found = find_item(sub, label);
        }
    }
    g_list_free(children);
    return found;
}

}  // namespace

GtkMenuItem* find_menu_item(const std::string& label) {
    for (GtkWindow* w : toplevels()) {
        GtkWidget* bar = find_widget(GTK_WIDGET(w), "GtkMenuBar");
        if (!bar) continue;
        if (GtkMenuItem* item = find_item(bar, label)) return item;
    }
    return nullptr;
}

bool activate_menu_item(const std::string& label) {
    GtkMenuItem* item = find_menu_item(label);
    if (item) gtk_menu_item_activate(item);
    return item != nullptr;
}

// Uses real pointer events, so GTK's own drag code runs on both sides. The target must already be
// on screen, since its position is read from its window.
void drag_files_onto(GtkWidget* target, const std::vector<fs::path>& files) {
    GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(source), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source), box);
    static GtkTargetEntry uri_target = {const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_target, 1, GDK_ACTION_COPY);
    // Lives on the heap because the data is asked for later, during the drag. The signal
    // connection owns it and deletes it when box is destroyed.
    auto* uris = new std::vector<std::string>();
    for (const auto& f : files) uris->push_back(file_url(f));
    g_signal_connect_data(
        box, "drag-data-get",
        G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
            auto* list = static_cast<std::vector<std::string>*>(user);
            std::vector<gchar*> ptrs;
            for (auto& u : *list) ptrs.push_back(u.data());
            // GTK expects the list of addresses to end with a null pointer.
            ptrs.push_back(nullptr);
            gtk_selection_data_set_uris(data, ptrs.data());
        }),
        uris, [](gpointer p, GClosure*) { delete static_cast<std::vector<std::string>*>(p); }, GConnectFlags(0));

    // The source sits beside the target's window so the path between them
    // crosses nothing else.
    GtkWidget* top = gtk_widget_get_toplevel(target);
    int top_x = 0, top_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &top_x, &top_y);
    int tx = 0, ty = 0;
    // Finds the target's centre within its window, to which the window's screen origin is then
    // added: a 400x300 target at (10, 50) in a window at (100, 100) gives (210, 200), then (310,
    // 300).
    gtk_widget_translate_coordinates(target, top, gtk_widget_get_allocated_width(target) / 2,
                                     gtk_widget_get_allocated_height(target) / 2, &tx, &ty);
    tx += top_x;
    ty += top_y;
    gtk_window_move(GTK_WINDOW(source), top_x + gtk_widget_get_allocated_width(top) + 20, top_y + 20);
    gtk_widget_show_all(source);
    // Time for the window to be mapped and placed. Its origin is read back afterwards, as a window
    // manager may have put it elsewhere.
    pump_for(std::chrono::milliseconds(400));
    int sx = 0, sy = 0;
    gdk_window_get_origin(gtk_widget_get_window(box), &sx, &sy);
    // Half of the 120 pixel window, so the press lands in its middle.
    sx += 60;
    sy += 60;

    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // XFlush sends the buffered request, and pumping lets GTK handle that motion before the next
    // one. Screen -1 means the one the pointer is on.
    auto step = [&](int x, int y, int ms) {
        XTestFakeMotionEvent(dpy, -1, x, y, 0);
        XFlush(dpy);
        pump_for(std::chrono::milliseconds(ms));
    };
    step(sx, sy, 150);
    XTestFakeButtonEvent(dpy, 1, True, 0);
    XFlush(dpy);
    pump_for(std::chrono::milliseconds(150));
    const int steps = 30;
    // Many small moves pass the drag threshold and let the target follow the pointer. Multiplying
    // before dividing keeps the integer path exact at its end: from 700 to 310 the first step
    // gives 687 and the thirtieth 310.
    for (int i = 1; i <= steps; ++i) step(sx + (tx - sx) * i / steps, sy + (ty - sy) * i / steps, 25);
    // Let the target ask for the data before the button goes up.
    step(tx + 2, ty + 2, 400);
    XTestFakeButtonEvent(dpy, 1, False, 0);
    XFlush(dpy);
    // The source has to outlive the drop, because it supplies the addresses when the target asks
    // for them.
    pump_for(std::chrono::milliseconds(800));
    gtk_widget_destroy(source);
    pump_for(std::chrono::milliseconds(100));
}

namespace {

std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t end; (end = text.find(at, start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    out.push_back(text.substr(start));
    return out;
}

// The title of an X window: _NET_WM_NAME (UTF-8), else WM_NAME.
std::string title_of(Display* dpy, Window w) {
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, rest = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy, w, net_name, 0, 4096, False, utf8, &type, &format, &n, &rest, &data) == Success &&
        data && type == utf8) {
        out.assign(reinterpret_cast<char*>(data), n);
    } else {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name) {
            out = name;
            XFree(name);
        }
    }
    if (data) XFree(data);
    return out;
}

// The shown top windows with their titles.
std::vector<std::pair<Window, std::string>> shown_windows(Display* dpy) {
    std::vector<std::pair<Window, std::string>> out;
    Window root_ret, parent;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        std::string title = title_of(dpy, children[i]);
        if (!title.empty()) out.emplace_back(children[i], title);
    }
    if (children) XFree(children);
    return out;
}

Window wait_for(Display* dpy, const std::string& title, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const auto& [w, t] : shown_windows(dpy))
            if (t == title) return w;
        if (std::chrono::steady_clock::now() >= end) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

bool x_request_close(const std::string& title, std::chrono::milliseconds timeout) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    Window found = wait_for(dpy, title, timeout);
    if (found) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = found;
        ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, found, False, NoEventMask, &ev);
        XFlush(dpy);
    }
    XCloseDisplay(dpy);
    return found != 0;
}

std::vector<std::string> x_window_titles() {
    std::vector<std::string> out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
    for (const auto& [w, t] : shown_windows(dpy)) out.push_back(t);
    XCloseDisplay(dpy);
    return out;
}

bool x_wait_for_window(const std::string& title, std::chrono::milliseconds timeout) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    const bool found = wait_for(dpy, title, timeout) != 0;
    XCloseDisplay(dpy);
    return found;
}

bool x_press_keys(const std::string& title, const std::string& keys, std::chrono::milliseconds timeout) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    Window w = wait_for(dpy, title, timeout);
    if (w) {
        // No window manager gives the focus here: the pointer goes into the
        // window and the focus is set as a window manager would.
        XWindowAttributes attrs;
        XGetWindowAttributes(dpy, w, &attrs);
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), attrs.width / 2, attrs.height / 2, &x, &y, &child);
        XTestFakeMotionEvent(dpy, -1, x, y, 0);
        XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
        XSync(dpy, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        std::vector<KeyCode> codes;
        for (const std::string& part : split(keys, '+')) {
            const std::string name = part == "ctrl" ? "Control_L" : part == "alt" ? "Alt_L" : part == "shift" ? "Shift_L" : part;
            KeySym sym = XStringToKeysym(name.c_str());
            if (sym == NoSymbol) throw std::runtime_error("unknown key: " + name);
            codes.push_back(XKeysymToKeycode(dpy, sym));
        }
        for (KeyCode c : codes) XTestFakeKeyEvent(dpy, c, True, 0);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, 0);
        XSync(dpy, False);
    }
    XCloseDisplay(dpy);
    return w != 0;
}

}  // namespace lt::testing
