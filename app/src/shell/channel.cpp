// The page's command channel: a script message handler with reply, behind
// the page gate, answered by the shell's own commands or the application's
// dispatcher, exactly once, from any thread.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lx_core/log.hpp"
#include "lx_core/system.hpp"
#include "quillmere_lib/commands/dispatcher.hpp"
#include "quillmere_lib/shell/message.hpp"
#include "shell/impl.hpp"

namespace quillmere_lib::shell {
namespace {

using Impl = Shell::Impl;

// What was made for a large call or answer (commands::kLargeText), freed
// once the answer has gone, is given back to the system, or the back end
// would go on holding the largest of them all (at 500,000 photographs, half
// a gigabyte).
using commands::kLargeText;

struct PendingReply {
  Impl* impl;
  WebKitScriptMessageReply* reply;
  JSCContext* context;  // the message's, where the answer's value is made
  std::string name;
  bool large_call = false;  // its arguments' text was at least kLargeText
  std::atomic<bool> answered{false};

  void answer(Reply r) {
    if (answered.exchange(true)) return;
    WebKitScriptMessageReply* rep = reply;
    JSCContext* ctx = context;
    // The answer goes over as its JSON text, which the page parses. A
    // value made here would reach the page as dictionaries whose key
    // order differs from row to row: every photo row its own shape, so
    // every loop over a large library runs several times slower, and the
    // crossing itself takes seconds for tens of thousands of rows. The text
    // is written, and the answer's value let go, on the thread that
    // answered: on the window's thread they held its loop (and the page's
    // messages and frames) for each window of the photo list.
    std::optional<std::string> text;
    double written_ms = 0;
    if (r) {
      const auto began = std::chrono::steady_clock::now();
      text = lx_core::json::json_text(*r);
      written_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    }
    std::string error = r ? std::string() : commands::reply_error_text(r.error());
    r = Reply{};
    auto finish = [rep, ctx, large = large_call, name = name, text = std::move(text), error = std::move(error), written_ms] {
      if (text) {
        const auto began = std::chrono::steady_clock::now();
        JSCValue* value = jsc_value_new_string(ctx, text->c_str());
        webkit_script_message_reply_return_value(rep, value);
        g_object_unref(value);
        if (large || text->size() >= kLargeText) {
          lx_core::system::release_heap_soon();
          using ms = std::chrono::duration<double, std::milli>;
          lx_core::log::debug(detail::kTarget, "the answer to {}: {} bytes written in {:.0f} ms, handed to the page in {:.0f} ms",
                              name, text->size(), written_ms, ms(std::chrono::steady_clock::now() - began).count());
        }
      } else {
        webkit_script_message_reply_return_error_message(rep, error.c_str());
      }
      webkit_script_message_reply_unref(rep);
      g_object_unref(ctx);
    };
    if (!impl->post(std::move(finish))) {
      // The loop has ended; nobody waits for the answer any more.
    }
  }

  ~PendingReply() {
    if (!answered.load()) answer(std::unexpected("Command " + name + " gave no answer"));
  }
};

std::function<void(Reply)> make_done(Impl* impl, JSCValue* message, WebKitScriptMessageReply* reply,
                                     std::string name, std::size_t call_text = 0) {
  auto pending = std::make_shared<PendingReply>(impl, webkit_script_message_reply_ref(reply),
                                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                                std::move(name));
  pending->large_call = call_text >= kLargeText;
  return [pending](Reply r) { pending->answer(std::move(r)); };
}

}  // namespace

// WebKit hands each message over in a script context of its own, a whole
// script machine of the engine, made for it unless one is still held and
// torn down once nothing holds it: one machine made and destroyed for every
// command the page sends after the last has been answered. Holding the last
// message's context lets every message share it until WebKit starts a new
// one (after some seconds without messages). The engine's teardown of such a
// machine is also where it was seen to crash, twice, under heavy load: it now
// happens once per quiet spell rather than once per command.
void Shell::Impl::keep_message_context(JSCContext* context) {
  if (context == message_context) return;
  JSCContext* old = message_context;
  message_context = JSC_CONTEXT(g_object_ref(context));
  if (old) g_object_unref(old);
}

namespace {

// A value as a string, or nothing when it is not one; the value is let go.
std::optional<std::string> string_taken(JSCValue* v) {
  std::optional<std::string> out;
  if (jsc_value_is_string(v)) {
    gchar* t = jsc_value_to_string(v);
    out.emplace(t ? t : "");
    g_free(t);
  }
  g_object_unref(v);
  return out;
}

// A property of a posted object as a string, or nothing.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  return string_taken(jsc_value_object_get_property(object, name));
}

// The length of a posted list (0 for a value without one).
guint length_of(JSCValue* list) {
  JSCValue* length = jsc_value_object_get_property(list, "length");
  const auto count = static_cast<guint>(std::max(0, jsc_value_to_int32(length)));
  g_object_unref(length);
  return count;
}

// The whole numbers of a JSON list's text one at a time, each as it is
// written there ("[1,22]": "1", then "22"), without a list of them (an
// archive's half a million ids); a text that is not a list of whole numbers
// ends with ok() false.
class ListItems {
 public:
  explicit ListItems(std::string_view text)
      : ok_(text.size() >= 2 && text.front() == '[' && text.back() == ']'),
        rest_(ok_ ? text.substr(1, text.size() - 2) : std::string_view{}),
        more_(!rest_.empty()) {}

  // The next item, or nothing at the end or at a fault.
  std::optional<std::string_view> next() {
    if (!more_) return std::nullopt;
    const std::size_t end = std::min(rest_.find(','), rest_.size());
    const std::string_view item = rest_.substr(0, end);
    // Whole numbers only: an item is written into a key's quotes as it stands.
    const std::string_view digits = item.substr(!item.empty() && item.front() == '-' ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      ok_ = more_ = false;
      return std::nullopt;
    }
    more_ = end < rest_.size();
    rest_.remove_prefix(more_ ? end + 1 : end);
    return item;
  }

  bool ok() const { return ok_; }

 private:
  bool ok_;
  std::string_view rest_;
  bool more_;
};

// A map the page posts as what to write it from (an export's map of
// subfolders: 14 MB of text at half a million photographs, made here
// instead of on the page): {"ids": a list's JSON text, "runs": the runs of
// the ids' keys, [key, count, key, count, ...] as JSON text, "texts": each
// key's JSON text}, written as {"id":text,...} for each id in order, an id
// whose key's text is "" left out. False when the piece is not one or its
// parts do not agree.
bool write_keyed_map(JSCValue* piece, std::string& out) {
  if (!jsc_value_is_object(piece) || jsc_value_is_array(piece)) return false;
  const auto ids_text = string_property(piece, "ids");
  const auto runs_text = string_property(piece, "runs");
  JSCValue* texts_value = jsc_value_object_get_property(piece, "texts");
  std::vector<std::string> texts;
  bool ok = ids_text && runs_text && jsc_value_is_array(texts_value);
  if (ok) {
    const guint count = length_of(texts_value);
    texts.reserve(count);
    for (guint k = 0; k < count && ok; ++k) {
      auto t = string_taken(jsc_value_object_get_property_at_index(texts_value, k));
      ok = t.has_value();
      if (ok) texts.push_back(std::move(*t));
    }
  }
  g_object_unref(texts_value);
  if (!ok) return false;
  ListItems ids(*ids_text);
  ListItems runs(*runs_text);
  const auto read = [](std::string_view item, std::size_t& v) {
    const auto [end, e] = std::from_chars(item.data(), item.data() + item.size(), v);
    return e == std::errc{} && end == item.data() + item.size();
  };
  std::string written = "{";
  while (const auto key_item = runs.next()) {
    const auto count_item = runs.next();
    std::size_t key = 0;
    std::size_t count = 0;
    if (!count_item || !read(*key_item, key) || !read(*count_item, count) || key >= texts.size()) return false;
    const std::string& text = texts[key];
    for (std::size_t k = 0; k < count; ++k) {
      const auto id = ids.next();
      if (!id) return false;
      if (text.empty()) continue;
      if (written.size() > 1) written += ',';
      written += '"';
      written += *id;
      written += "\":";
      written += text;
    }
  }
  if (!runs.ok() || ids.next() || !ids.ok()) return false;
  written += '}';
  out = std::move(written);
  return true;
}

}  // namespace

std::string page_message_text(JSCValue* message) {
  const auto taken = [](gchar* t) {
    std::string s = t ? t : "null";
    g_free(t);
    return s;
  };
  if (jsc_value_is_string(message)) return taken(jsc_value_to_string(message));
  if (!jsc_value_is_array(message)) return taken(jsc_value_to_json(message, 0));
  const guint count = length_of(message);
  // Each piece: a string's text, or a map written out.
  struct Piece {
    gchar* text = nullptr;
    std::string written;
  };
  std::vector<Piece> pieces(count);
  std::size_t size = 0;
  bool read = count > 0;
  for (guint k = 0; k < count && read; ++k) {
    JSCValue* value = jsc_value_object_get_property_at_index(message, k);
    Piece& p = pieces[k];
    if (jsc_value_is_string(value)) {
      p.text = jsc_value_to_string(value);
      size += std::strlen(p.text);
    } else {
      read = write_keyed_map(value, p.written);
      size += p.written.size();
    }
    g_object_unref(value);
  }
  std::string text;
  if (read) {
    text.reserve(size);
    for (const Piece& p : pieces) text += p.text ? std::string_view(p.text) : std::string_view(p.written);
  }
  for (Piece& p : pieces) g_free(p.text);
  return read ? text : taken(jsc_value_to_json(message, 0));
}

gboolean Shell::Impl::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto* w = static_cast<Window*>(data);
  Impl* impl = w->impl;
  if (detail::g_blocked.load()) {
    // Answered once the blocking dialog has closed.
    JSCValue* held = JSC_VALUE(g_object_ref(message));
    WebKitScriptMessageReply* reply_held = webkit_script_message_reply_ref(reply);
    detail::deferred_tasks().push_back([held, reply_held, w] {
      on_message(nullptr, held, reply_held, w);
      webkit_script_message_reply_unref(reply_held);
      g_object_unref(held);
    });
    return TRUE;
  }
  // The page sends its call as JSON text: a large argument (an edit with
  // thousands of painted points) posted as an object costs the page's main
  // thread a structured copy of every nested array; a string is one copy.
  // A call of many megabytes (an archive's export request) comes as a list
  // of the pieces of its text, which the page never joins: the joined text
  // would be a second copy of the request there. An object message is
  // still read, as JSON.
  impl->keep_message_context(jsc_value_get_context(message));
  std::string text = page_message_text(message);
  auto call = commands::read_call_message(text);
  const std::size_t call_text = text.size();
  text = {};
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().c_str());
    return TRUE;
  }
  std::string name = std::move(call->name);
  lx_core::json::Value args = std::move(call->args);

  if (impl->options.automation && name == detail::kDialogAnswersCommand && impl->page_kind(*w) == PageKind::Local) {
    make_done(impl, message, reply, name)(impl->automation_dialog_answers(args));
    return TRUE;
  }
  const GateDecision decision = gate(impl->context.authority, name, impl->page_kind(*w), w->config.label);
  lx_core::log::trace(detail::kTarget, "command {} from the window {}", name, w->config.label);
  auto done = make_done(impl, message, reply, name, call_text);
  switch (decision.kind) {
    case GateDecision::Kind::Refuse: done(std::unexpected(decision.error)); break;
    case GateDecision::Kind::RunBuiltin: done(impl->run_builtin(*w, name, args)); break;
    case GateDecision::Kind::Dispatch:
      if (impl->options.dispatcher) {
        try {
          impl->options.dispatcher(std::move(name), std::move(args), std::move(done));
        } catch (const std::exception& e) {
          lx_core::log::error(detail::kTarget, "the command dispatcher failed: {}", e.what());
        }
      } else {
        done(std::unexpected("Command " + name + " not found"));
      }
      break;
  }
  return TRUE;
}

// The shell's own commands that the page uses; the rest of the granted
// names have no body in this shell.
Reply Shell::Impl::run_builtin(Window& w, const std::string& name, const lx_core::json::Value& args) {
  using lx_core::json::Value;
  const std::string command = name.substr(name.find('|') + 1);
  const std::string plugin = name.substr(7, name.find('|') - 7);
  auto flag = [&](std::string_view key) {
    const Value* v = args.find(key);
    return v && v->if_bool() && *v->if_bool();
  };
  if (plugin == "window" && command == "set_fullscreen") {
    flag("value") ? gtk_window_fullscreen(GTK_WINDOW(w.window)) : gtk_window_unfullscreen(GTK_WINDOW(w.window));
    return Value(nullptr);
  }
  if (plugin == "window" && command == "is_fullscreen") return Value(w.fullscreen);
  if (plugin == "window" && command == "is_visible") return Value(static_cast<bool>(gtk_widget_get_visible(w.window)));
  if (plugin == "window" && command == "title") return Value(std::string(gtk_window_get_title(GTK_WINDOW(w.window))));
  if (plugin == "webview" && command == "set_webview_zoom") {
    const Value* v = args.find("value");
    const lx_core::json::Number* n = v ? v->if_number() : nullptr;
    if (!n) return std::unexpected(std::string("set_webview_zoom needs a number"));
    const double zoom = std::strtod(n->lexeme.c_str(), nullptr);
    if (!(zoom > 0.0 && zoom < 100.0)) return std::unexpected(std::string("zoom out of range"));
    webkit_web_view_set_zoom_level(w.view, zoom);
    return Value(nullptr);
  }
  if (plugin == "event" && command == "listen") return Value(next_listener.fetch_add(1));
  if (plugin == "event" && command == "unlisten") return Value(nullptr);
  if (plugin == "app" && command == "name") return Value(context.identity.product_name);
  if (plugin == "app" && command == "version") return Value(context.identity.version);
  if (plugin == "app" && command == "identifier") return Value(context.identity.identifier);
  if (plugin == "dialog" && command == "message") return page_message_dialog(w, args);
  if (plugin == "dialog" && (command == "open" || command == "save")) return file_dialog(w, command == "save", args);
  return std::unexpected("Command " + name + " not found");
}

}  // namespace quillmere_lib::shell
