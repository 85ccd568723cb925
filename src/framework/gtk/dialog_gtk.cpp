/*
 * Shows a native GTK folder chooser and returns at once. The choice arrives later through `done`,
 * called from the dialog's "response" handler. A heap Pending holds a dialog reference and the
 * callback until then, and that handler frees it.
 */
#include "framework/gtk/dialog_gtk.hpp"

#include <memory>

#include "framework/gtk/gobject_ptr.hpp"

namespace framework::gtk {

std::expected<void, std::string> show_folder_picker(GtkWindow* parent, const FolderPickerOptions& options,
                                                    std::function<void(std::optional<std::filesystem::path>)> done) {
    // Without a title in the options, the dialog is titled "Select Folder".
    const std::string title = options.title.value_or("Select Folder");
    auto dialog = GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
    if (!dialog) {
        return std::unexpected(std::string("the folder picker cannot be created"));
    }
    // The dialog is modal only when it has a parent window.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog.get()), parent != nullptr ? TRUE : FALSE);
    if (options.start_folder) {
        auto folder = GObjectPtr<GFile>::adopt(g_file_new_for_path(options.start_folder->c_str()));
        // A start folder that does not exist is not an error: the picker opens where it would.
        gtk_file_chooser_set_current_folder_file(GTK_FILE_CHOOSER(dialog.get()), folder.get(), nullptr);
    }

    // The pending choice owns the dialog until the answer comes; the "response" handler takes it
    // back and frees both.
    struct Pending {
        GObjectPtr<GtkFileChooserNative> dialog;
        std::function<void(std::optional<std::filesystem::path>)> done;
    };
    // Pending keeps its own reference, so the dialog outlives the local `dialog` going out of
    // scope at return.
    auto pending = std::make_unique<Pending>(Pending{dialog, std::move(done)});
    g_signal_connect(dialog.get(), "response", to_callback(+[](GtkNativeDialog* native, gint response, gpointer data) {
                         std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                         // Disconnecting first means no later signal can reach the Pending that is
                         // freed at the end of this handler.
                         g_signal_handlers_disconnect_by_data(native, data);
                         std::optional<std::filesystem::path> choice;
                         // Any response but accept, such as cancel or close, yields nullopt.
                         if (response == GTK_RESPONSE_ACCEPT) {
                             auto file = GObjectPtr<GFile>::adopt(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(native)));
                             if (file) {
                                 // A chosen file that has no local path also yields nullopt.
                                 std::unique_ptr<char, GFreeDeleter> path(g_file_get_path(file.get()));
                                 if (path) {
                                     choice = std::filesystem::path(path.get());
                                 }
                             }
                         }
                         // The dialog is destroyed before `done` runs.
                         gtk_native_dialog_destroy(native);
                         if (pending->done) {
                             pending->done(std::move(choice));
                         }
                     }),
                     pending.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog.get()));
    return {};
}

} // namespace framework::gtk
