// The page's native dialogs: folder picker, image file picker and the yes/no question. All are
// asynchronous (no nested main loop): each answers its page message from its response signal.
#include <memory>
#include <optional>
#include <string_view>

#include "core/text.h"
#include "shell/gtk/gtk_internal.h"

namespace km::gtk {

namespace {

// Both pickers share one path: run_chooser hangs a heap-allocated request on the dialog's
// "response" signal, and on_chooser_response takes it back, turns the choice into JSON and calls
// `done`. The question dialog has its own handler, which answers true or false. In either case the
// signal's data pointer owns the callback until the response arrives, and the handler then frees
// both the callback and the dialog.
struct ChooserRequest {
  DialogDone done;
  bool multiple = false;
};

// GTK returns names in GLib's filename encoding, which need not be UTF-8, so they are converted
// before they go into JSON.
std::string filename_text(const char* filename) { return utf8_lossy(filename != nullptr ? filename : ""); }

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserRequest> request(static_cast<ChooserRequest*>(data));
  // Stays null for every response but accept, so cancelling and closing the picker look the same
  // to the page.
  ordered_json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // The request decides the shape of the answer, not the number chosen: one file picked with
    // `multiple` set still gives an array of one.
    if (request->multiple) {
      answer = ordered_json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* item = names; item != nullptr; item = item->next) {
        answer.push_back(filename_text(static_cast<const char*>(item->data)));
      }
      g_slist_free_full(names, g_free);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      answer = filename_text(name);
      g_free(name);
    }
  }
  // Drops the reference made by gtk_file_chooser_native_new. GTK does not own native dialogs, so
  // this must happen here, after the names are read.
  g_object_unref(dialog);
  request->done(std::move(answer));
}

void run_chooser(GtkFileChooserNative* chooser, bool multiple, DialogDone done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* request = new ChooserRequest{std::move(done), multiple};
  g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Closing the window also arrives here as a response, and anything but accept answers false.
void on_question_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogDone> done(static_cast<DialogDone*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  (*done)(ordered_json(response == GTK_RESPONSE_ACCEPT));
}

}  // namespace

std::string extension_glob(const std::string& extension) {
  std::string glob = "*.";
  for (char c : extension) {
    // Only ASCII letters get a pair; digits and the bytes of multi-byte characters pass through,
    // so "jp2" gives "*.[jJ][pP]2".
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      // Glob characters in an extension are matched literally.
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') glob += '\\';
      glob += c;
      continue;
    }
    // Setting bit 0x20 lowers an ASCII letter and leaves a lower-case one alone: 'P' (0x50)
    // becomes 'p' (0x70). This holds for letters only, hence the check above.
    const char lower = static_cast<char>(c | 0x20);
    const char upper = static_cast<char>(lower - 'a' + 'A');
    glob += '[';
    glob += lower;
    glob += upper;
    glob += ']';
  }
  return glob;
}

// `home` is returned unchecked and may be empty; the caller then sets no folder.
std::string folder_picker_start(const std::optional<std::string>& asked, const std::string& home) {
  auto is_folder = [](const std::string& path) {
    return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
  };
  if (asked && is_folder(*asked)) return *asked;
  return home;
}

void show_folder_picker(GtkWindow* parent, const PickFolderOptions& options, DialogDone done) {
  // Null button labels select GTK's own defaults.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr, parent,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  const char* home = g_get_home_dir();
  const std::string start = folder_picker_start(options.default_path, home != nullptr ? home : "");
  if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
  run_chooser(chooser, false, std::move(done));
}

void show_file_picker(GtkWindow* parent, const PickFilesOptions& options, DialogDone done) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr, parent,
                                                              GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
  for (const FileFilter& wanted : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, wanted.name.c_str());
    for (const std::string& extension : wanted.extensions) {
      gtk_file_filter_add_pattern(filter, extension_glob(extension).c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the filter
  }
  run_chooser(chooser, options.multiple, std::move(done));
}

void show_question(GtkWindow* parent, const AskOptions& options, DialogDone done) {
  // A missing or unknown kind is shown as a plain question.
  const bool warning = options.kind && *options.kind == "warning";
  // "%s": the message is plain text, never a format or markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                             "%s", options.message.c_str());
  if (options.title) gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
  const std::string cancel_label(options.cancel_label.value_or(std::string(kDefaultCancelLabel)));
  const std::string ok_label(options.ok_label.value_or(std::string(kDefaultOkLabel)));
  // Buttons built with plain labels: no mnemonic underscores, no markup.
  GtkWidget* cancel = gtk_button_new_with_label(cancel_label.c_str());
  GtkWidget* ok = gtk_button_new_with_label(ok_label.c_str());
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), cancel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), ok, GTK_RESPONSE_ACCEPT);
  // A button must be able to be the default before gtk_dialog_set_default_response can choose it.
  gtk_widget_set_can_default(ok, TRUE);
  gtk_widget_set_can_default(cancel, TRUE);
  // A warning defaults to the safe answer.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), warning ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
  gtk_widget_show_all(dialog);
  // The user's response can only be dispatched once the main loop runs again, so connecting after
  // showing misses nothing.
  g_signal_connect(dialog, "response", G_CALLBACK(on_question_response), new DialogDone(std::move(done)));
}

}  // namespace km::gtk
