// Native file dialogs over the window. GTK widgets live on the GUI thread
// only, so a worker hands the dialog over and waits for the user's answer.
#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/window/shell.h"

namespace lt::platform {

namespace {

// Shows GTK file choosers and brings the chosen paths back to the calling thread. On the GUI
// thread Window::run_file_dialog runs the dialog in a nested loop; on a worker it registers a
// DialogWait, queues show_file_dialog through post_to_gui and sleeps until finish() is called.
// Both ways set the chooser up here and list it in open_dialogs, which request_close walks; the
// destroy handler takes it out again. A cancelled dialog, a closed window and a failed choice all
// come back as an empty list.
GtkWidget* build_dialog(Window::State& s, const FileDialog& d) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    if (d.kind == FileDialog::Kind::folder) {
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "_Select";
    } else if (d.kind == FileDialog::Kind::save) {
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        accept = "_Save";
    }
    // GTK's own translations of its button words.
    GtkWidget* dlg = gtk_file_chooser_dialog_new(d.title.c_str(), s.window ? GTK_WINDOW(s.window) : nullptr, action,
                                                 g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
                                                 g_dgettext("gtk30", accept), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_local_only(fc, TRUE);
    s.open_dialogs.push_back(dlg);
    g_signal_connect(dlg, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                         auto& open = static_cast<Window::State*>(data)->open_dialogs;
                         open.erase(std::remove(open.begin(), open.end(), w), open.end());
                     }),
                     &s);

    if (d.kind == FileDialog::Kind::open) gtk_file_chooser_set_select_multiple(fc, d.multiple ? TRUE : FALSE);
    if (d.kind == FileDialog::Kind::save) {
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        if (!d.current_name.empty()) gtk_file_chooser_set_current_name(fc, d.current_name.c_str());
    }
    // The error_code form does not throw; a folder that is missing or cannot be examined just
    // leaves GTK's own start folder.
    std::error_code ec;
    if (!d.current_folder.empty() && std::filesystem::is_directory(d.current_folder, ec))
        gtk_file_chooser_set_current_folder(fc, d.current_folder.c_str());
    if (d.kind != FileDialog::Kind::folder) {
        for (const FileFilter& f : d.filters) {
            // A filter without patterns would match no file and leave the user an empty list.
            if (f.patterns.empty()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const std::string& p : f.patterns) gtk_file_filter_add_pattern(filter, p.c_str());
            gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
        }
    }
    return dlg;
}

std::vector<std::string> chosen_paths(GtkFileChooser* fc) {
    std::vector<std::string> out;
    GSList* list = gtk_file_chooser_get_filenames(fc);
    for (GSList* l = list; l; l = l->next) {
        out.emplace_back(static_cast<char*>(l->data));
        g_free(l->data);
    }
    g_slist_free(list);
    return out;
}

// Shared by the response and destroy handlers, so that done runs once. Accepting two files calls
// give() with two paths; destroying the dialog then emits destroy, whose give({}) stops at
// answered. The destroy handler's closure owns the object and deletes it, so it lives as long as
// either handler can run.
struct DialogAnswer {
    std::function<void(std::vector<std::string>)> done;
    bool answered = false;
    void give(std::vector<std::string> paths) {
        if (answered) return;
        answered = true;
        done(std::move(paths));
    }
};

}  // namespace

// The first answer wins, since the dialog's own answer and the empty one of a closing window can
// both arrive. The result is stored under mu before the waiter is woken.
void DialogWait::finish(std::vector<std::string> paths) {
    {
        std::lock_guard lock(mu);
        if (done) return;
        done = true;
        result = std::move(paths);
    }
    cv.notify_all();
}

void show_file_dialog(Window::State& s, const FileDialog& d, std::function<void(std::vector<std::string>)> done) {
    GtkWidget* dlg = build_dialog(s, d);
    auto* answer = new DialogAnswer{std::move(done)};
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                         auto* a = static_cast<DialogAnswer*>(data);
                         // The paths have to be read before the destroy below, which takes the
                         // chooser's contents away.
                         a->give(response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog))
                                                                 : std::vector<std::string>{});
                         gtk_widget_destroy(GTK_WIDGET(dialog));
                     }),
                     answer);
    // A dialog destroyed without an answer (its window closed) still
    // answers, so no worker waits for ever.
    g_signal_connect_data(
        dlg, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<DialogAnswer*>(data)->give({}); }),
        answer, [](gpointer data, GClosure*) { delete static_cast<DialogAnswer*>(data); }, GConnectFlags(0));
    gtk_widget_show(dlg);
    gtk_window_present(GTK_WINDOW(dlg));
}

void request_close(Window::State& s, bool ask) {
    if (!ask) {
        // Set before the close request, so that on_delete lets it through without putting the
        // question.
        s.close_confirmed = true;
        if (GtkWidget* question = s.close_dialog) {
            s.close_dialog = nullptr;
            gtk_widget_destroy(question);
        }
    }
    // A copy, because destroying a dialog runs the handler that erases it from open_dialogs during
    // this loop.
    std::vector<GtkWidget*> dialogs = s.open_dialogs;
    for (GtkWidget* d : dialogs) gtk_widget_destroy(d);
    if (s.window) gtk_window_close(GTK_WINDOW(s.window));
}

std::vector<std::string> run_file_dialog_modal(Window::State& s, const FileDialog& d) {
    GtkWidget* dlg = build_dialog(s, d);
    // Closing the window destroys the dialog under the nested loop; the
    // reference keeps the object valid until here.
    g_object_ref(dlg);
    std::vector<std::string> out;
    // A dialog destroyed during the loop makes gtk_dialog_run return GTK_RESPONSE_NONE, so the
    // list stays empty.
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) out = chosen_paths(GTK_FILE_CHOOSER(dlg));
    gtk_widget_destroy(dlg);
    g_object_unref(dlg);
    return out;
}

std::vector<std::string> Window::run_file_dialog(const FileDialog& dialog) {
    // The GUI thread must not take the waiting path below: the answer is produced on this same
    // thread, so it would wait for ever.
    if (on_gui_thread()) {
        if (!state_->window) return {};
        return run_file_dialog_modal(*state_, dialog);
    }
    auto wait = std::make_shared<DialogWait>();
    {
        std::lock_guard lock(state_->dialog_mu);
        // Flag and list share one lock. Either this call sees that the window has gone, or the
        // closing code finds the wait in the list and answers it; without that a worker could
        // sleep on unanswered.
        if (state_->dialogs_closed) return {};
        state_->dialog_waits.push_back(wait);
    }
    std::shared_ptr<State> s = state_;
    post_to_gui([s, wait, dialog] {
        // The window can go between the queueing and this point, and then no dialog would ever
        // answer.
        if (!s->window) {
            wait->finish({});
            return;
        }
        show_file_dialog(*s, dialog, [wait](std::vector<std::string> paths) { wait->finish(std::move(paths)); });
    });
    std::vector<std::string> out;
    {
        std::unique_lock lock(wait->mu);
        wait->cv.wait(lock, [&] { return wait->done; });
        out = wait->result;
    }
    // Taken only after wait->mu is released: closing holds dialog_mu while finish() locks
    // wait->mu, so holding both here in the other order could deadlock.
    std::lock_guard lock(state_->dialog_mu);
    auto& waits = state_->dialog_waits;
    waits.erase(std::remove(waits.begin(), waits.end(), wait), waits.end());
    return out;
}

// Spells each letter as a set of both cases, for glob matching that tells case apart: "*.mp4"
// becomes "*.[mM][pP]4". Digits and punctuation pass unchanged.
std::string caseless_pattern(const std::string& pattern) {
    std::string out;
    for (unsigned char c : pattern) {
        if (std::isalpha(c)) {
            out += '[';
            out += static_cast<char>(std::tolower(c));
            out += static_cast<char>(std::toupper(c));
            out += ']';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace lt::platform
