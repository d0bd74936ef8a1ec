// The save dialog on GTK: GtkFileChooserNative, so that a desktop portal serves it where one
// runs and GTK's own chooser does elsewhere.
#include <gtk/gtk.h>

#include <memory>

#include "platform/shell.hpp"

namespace platform::gtk {

void save_dialog(const std::string& title, const std::string& name, std::function<void(SaveChoice)> done) {
  if (!gdk_display_get_default()) {
    done(fail("no display for the save dialog"));
    return;
  }
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
  // Saving over a file asks first, as every save dialog of the desktop does.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  using Done = std::function<void(SaveChoice)>;
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        SaveChoice choice = std::optional<std::filesystem::path>();
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
            choice = std::optional<std::filesystem::path>(std::filesystem::path(file));
            g_free(file);
          }
        }
        // The callback may run only once; the dialog is released after it.
        auto* cb = static_cast<Done*>(data);
        if (*cb) std::exchange(*cb, nullptr)(std::move(choice));
        g_object_unref(d);
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace platform::gtk
