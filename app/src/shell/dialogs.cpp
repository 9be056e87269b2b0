// Dialogs: the blocking message dialog of start-up failures, and the page's
// message, open and save dialogs.
#include <filesystem>

#include "shell/impl.hpp"

namespace quillmere_lib::shell {
namespace {

using lx_core::json::Value;

// A missing key and a value of another type both read as an empty string, so callers have one case
// to test for.
std::string text_member(const Value& from, std::string_view key) {
  const Value* v = from.find(key);
  return v && v->if_string() ? *v->if_string() : std::string();
}

}  // namespace

// Must be called on the main thread, and returns only when the dialog is closed: gtk_dialog_run
// turns a nested event loop meanwhile.
void Shell::Impl::message_dialog(const std::string& title, const std::string& text) {
  // The front window may not be shown yet, or its pointer may have been cleared by on_destroy;
  // either way the dialog stands alone, without a parent.
  GtkWindow* parent = windows.empty() ? nullptr : GTK_WINDOW(windows.front()->window);
  if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
  // The text goes in as an argument of "%s", so a percent sign in it is shown and not read as a
  // format.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The old value tells nested dialogs apart: the outer one gets false, an inner one gets true,
  // puts true back and leaves the waiting tasks to the outer one.
  const bool was_blocked = detail::g_blocked.exchange(true);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  detail::g_blocked = was_blocked;
  if (!was_blocked) {
    // The exchange empties the shared list before the loop walks it. post only queues, so the
    // tasks run in their old order after control is back in the event loop.
    for (auto& task : std::exchange(detail::deferred_tasks(), {})) post(std::move(task));
  }
}

// Unlike message_dialog this leaves g_blocked alone, so posted tasks and events still run while
// the dialog is up. The page gets true however the dialog was closed.
Reply Shell::Impl::page_message_dialog(Window& w, const Value& args) {
  const std::string kind = text_member(args, "kind");
  const GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                              : kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(w.window), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                             text_member(args, "message").c_str());
  const std::string title = text_member(args, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return Value(true);
}

// Answers null when the user cancels, an array of paths when "multiple" is set (even for one
// file), and otherwise a single path.
Reply Shell::Impl::file_dialog(Window& w, bool save, const Value& args) {
  const Value* options = args.find("options");
  const Value& o = options ? *options : args;
  // The local variable options hides the member of that name, hence this->.
  if (this->options.automation) return automated_file_dialog(save, o);
  auto flag = [&](std::string_view key) {
    const Value* v = o.find(key);
    return v && v->if_bool() && *v->if_bool();
  };
  const Value* default_v = o.find("defaultPath");
  // Saving ignores "directory" and "multiple", so a save yields one path or null.
  const bool directory = !save && flag("directory");
  const bool multiple = !save && flag("multiple");
  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  const std::string title = text_member(o, "title");
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(w.window), action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  // Filters: [{"name", "extensions": ["jpg", ...]}], each a pattern per extension.
  if (const Value* filters = o.find("filters"); filters && filters->if_array()) {
    // An extension "jpg" becomes the pattern "*.jpg". An entry without an extensions array is
    // skipped.
    for (const Value& f : *filters->if_array()) {
      const Value* exts = f.find("extensions");
      if (!exts || !exts->if_array()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_member(f, "name").c_str());
      for (const Value& e : *exts->if_array())
        if (e.if_string()) gtk_file_filter_add_pattern(filter, ("*." + *e.if_string()).c_str());
      gtk_file_chooser_add_filter(fc, filter);  // takes the filter over
    }
  }
  if (default_v && default_v->if_string()) {
    const std::filesystem::path p(*default_v->if_string());
    std::error_code ec;
    // An existing folder is opened itself. Any other path is split: "/a/b.jpg" opens "/a", and
    // "b.jpg" is suggested when saving. The error code keeps an unreadable path from throwing.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    }
  }
  Value result(nullptr);
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(fc);
    Value::Array paths;
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(std::string(static_cast<char*>(f->data)));
      // The list and its strings belong to the caller: each name is copied before it is freed, and
      // the nodes go afterwards.
      g_free(f->data);
    }
    g_slist_free(files);
    if (multiple) {
      result = Value(std::move(paths));
    } else if (!paths.empty()) {
      result = paths.front();
    }
  }
  // A native chooser is not a widget, so it is released by dropping the reference and not by
  // gtk_widget_destroy.
  g_object_unref(chooser);
  return result;
}

}  // namespace quillmere_lib::shell
