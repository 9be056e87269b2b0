// The one entry of every command the page calls.
//
// A call is a command name, one JSON object of arguments (camelCase keys)
// and a completion that takes exactly one Reply. The dispatcher matches the
// name against the fixed set of names (names.hpp), then runs the name's body
// as a task on its executor and returns at once; only "look_onto" runs in
// place, on the calling thread, and is answered before `call` returns.
//
// The commands a key press or a dial sends for one photograph (a grade, a
// label, an edit stored or read, a job or a merge preview stopped;
// `is_interactive`) run on
// a lane of their own when the dispatcher is given one: the executor's
// threads can all be busy for seconds with long work (a whole library's
// listing or names, an export plan, a merge preview), and a dial's save
// must not wait for them.
//
// Invariants:
// - every handled call is answered exactly once: a body that returns, one
//   that throws, and one whose task the executor drops unrun all answer;
// - an unknown name is answered at once with "Command {name} not found" and
//   runs nothing;
// - bodies are bound while the shell is being built, before the first call;
//   managed state may be registered at any time, and a call that needs it
//   before then fails with a text holding the words "not managed".
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lx_core/json.hpp"
#include "lx_core/json_record.hpp"
#include "quillmere_lib/commands/names.hpp"
#include "quillmere_lib/commands/reply.hpp"
#include "quillmere_lib/runtime.hpp"

namespace quillmere_lib::commands {

// The answer of every name whose body is still to be built.
inline constexpr std::string_view kNotBuiltYet = "not built yet";

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// State shared with command bodies, registered by type (the application
// state, registered by the set-up step once it exists).
class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    slots_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // A call found some state missing; wakes wait_for_refusal.
  void note_refusal() const;
  // Waits until a call has found some state missing, at most `limit`; true
  // when one has. The automation's late registration starts its delay
  // there, so the page meets a starting back end however slowly it loads.
  bool wait_for_refusal(std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable refused_cv_;
  mutable bool refused_ = false;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

// What a body sees of its call: the name, the arguments, the managed state.
// Bodies read their parameters in declaration order and stop at the first
// failure, answering its text unchanged:
//
//   Reply cancel_job(Call& call) {
//     auto id = call.arg<std::uint64_t>("jobId");
//     if (!id) return refuse(id.error());
//     ...
//   }
class Call {
 public:
  Call(std::string_view command, const lx_core::json::Value& args, const ManagedState& managed)
      : command_(command), args_(args), managed_(managed) {}

  std::string_view command() const noexcept { return command_; }
  const lx_core::json::Value& args() const noexcept { return args_; }

  // The argument under `key`, read with T's JSON form. A missing key and a
  // null both read as absent: an error for T, nullopt for std::optional<U>.
  // Errors: "invalid args `{key}` for command `{name}`: command {name}
  // missing required key {key}", or the same prefix with the JSON reader's
  // description of a value that does not convert.
  template <lx_core::json::HasCodec T>
  std::expected<T, std::string> arg(std::string_view key) const {
    auto found = member(key);
    if (!found) return std::unexpected(std::move(found.error()));
    const lx_core::json::Value* v = *found;
    if (!v || v->is_null()) {
      if constexpr (detail::IsOptional<T>::value) {
        return T{};
      } else {
        return std::unexpected(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
      }
    }
    auto read = lx_core::json::from_value<T>(*v);
    if (!read) return std::unexpected(invalid(key, read.error().to_string()));
    return std::move(*read);
  }

  // The argument under `key` as a path the page chose, a `what` ("folder",
  // "file", "watermark file"...), read by read_path. Errors: those of
  // arg<std::string>, then those of read_path.
  std::expected<std::filesystem::path, std::string> path(std::string_view key, std::string_view what) const;
  // The name this reader had before it read every command's paths.
  std::expected<std::filesystem::path, std::string> absolute_path(std::string_view key, std::string_view what) const {
    return path(key, what);
  }
  // The same for an argument that may be left out: absent, null and a text
  // of white space only read as nullopt.
  std::expected<std::optional<std::filesystem::path>, std::string> optional_path(std::string_view key,
                                                                                 std::string_view what) const;
  // The argument under `key` as one name of a folder or file, read by
  // read_name.
  std::expected<std::string, std::string> name(std::string_view key, std::string_view what) const;

  // The managed T, the parameter named `param` of the body; fails with
  // "state not managed for field `{param}` on command `{name}`; the
  // application is still starting" until the shell has registered a T. The
  // page's start-up waits on the words "not managed": keep them.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> managed(std::string_view param = "state") const {
    if (auto p = managed_.get<T>()) return p;
    return std::unexpected(not_managed(param));
  }

 private:
  // The member under `key` (nullptr when absent); an error when the
  // arguments are neither an object nor null.
  std::expected<const lx_core::json::Value*, std::string> member(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view why) const;
  std::string not_managed(std::string_view param) const;

  std::string_view command_;
  const lx_core::json::Value& args_;
  const ManagedState& managed_;
};

class Dispatcher {
 public:
  using Body = std::function<Reply(Call&)>;
  using Done = std::function<void(Reply)>;

  // Every name answers kNotBuiltYet until a body is bound to it. The
  // dispatcher shares `runtime` (and `interactive`) with its owner; whoever
  // holds it last must not be one of its own tasks. The interactive
  // commands run on `interactive` when one is given, else on `runtime` like
  // every other.
  explicit Dispatcher(std::shared_ptr<runtime::Executor> runtime,
                      std::shared_ptr<runtime::Executor> interactive = nullptr);
  // The dispatcher with every body built so far bound (see bind_commands).
  static Dispatcher with_commands(std::shared_ptr<runtime::Executor> runtime,
                                  std::shared_ptr<runtime::Executor> interactive = nullptr);

  // Binds `body` to `name`; false (nothing bound) for a name that is none
  // of the commands. For set-up only: not safe while calls run.
  bool bind(std::string_view name, Body body);

  // Registers state that bodies take through Call::managed<T>().
  template <class T>
  void manage(std::shared_ptr<T> value) {
    core_->managed.manage(std::move(value));
  }
  // See ManagedState::wait_for_refusal.
  bool wait_for_refusal(std::chrono::milliseconds limit) const { return core_->managed.wait_for_refusal(limit); }

  // Starts the call and returns at once (after answering, for "look_onto"
  // and for unknown names). True when `name` is a command: the call now
  // belongs to its body. False when it is not: `done` has been given
  // "Command {name} not found". `args` is the argument object; null reads
  // as an empty one.
  bool call(std::string_view name, lx_core::json::Value args, Done done);

  // What a running task keeps alive, so the dispatcher may go away while
  // its tasks still run. The executor is not part of it: a task that held
  // its own executor would make the executor outlive its owner and end on
  // one of its own threads.
  struct Core {
    std::array<Body, kCommandCount> bodies;
    ManagedState managed;
  };

 private:
  std::shared_ptr<runtime::Executor> runtime_;
  std::shared_ptr<runtime::Executor> interactive_;  // null: the interactive commands run on runtime_
  std::shared_ptr<Core> core_;
};

// True for the commands that answer one key press or dial on one
// photograph and touch only its rows: "set_grade", "clear_grade",
// "set_photo_label", "get_edit", "set_edit", "cancel_job" and
// "cancel_merge_preview".
bool is_interactive(std::size_t command) noexcept;

// Binds every command body built so far (commands/bind.cpp); the names not
// bound keep answering kNotBuiltYet. The shell's own bodies take the
// running shell as a managed shell::Handle.
void bind_commands(Dispatcher& dispatcher);
// The names bind_commands binds, in its order.
std::vector<std::string_view> bound_command_names();

// The one reader of every path a command is sent, a `what` ("folder",
// "file", "export folder"...). A path means one place and only one, so:
// - it is absolute: a relative one would name another place once the
//   program starts from another folder;
// - it holds no NUL: the system would read only what comes before it,
//   while the path kept, shown and compared would go on;
// - no component is "..": whether it climbs out of the folder it follows
//   depends on the links on the way;
// - it and each of its names fit the system's limits (kMaxPathBytes,
//   kMaxNameBytes);
// and it is answered in its one spelling: doubled and trailing separators
// and "." components, which change nothing, are dropped, so "/a//b/./" is
// stored, shown and compared as "/a/b".
// Errors (each quoting at most an excerpt of `text`): "no {what} chosen",
// "\"{path}\" is not a full {what} path; choose the {what} again", and
// sentences of the same shape for a NUL, a "..", a path or a name too long.
inline constexpr std::size_t kMaxPathBytes = 4095;  // PATH_MAX less its NUL
inline constexpr std::size_t kMaxNameBytes = 255;   // NAME_MAX
std::expected<std::filesystem::path, std::string> read_path(std::string_view text, std::string_view what);

// The one reader of a name that is to become one component of a path (a
// new folder's name): trimmed of white space; refused with "A {what} name
// cannot be empty or contain a slash." when nothing is left, when it is "."
// or "..", or when it holds "/" or "\\"; refused when it holds a NUL or is
// longer than kMaxNameBytes.
std::expected<std::string, std::string> read_name(std::string_view text, std::string_view what);

// The refusal of a path the page sent that is not absolute, a `what`
// ("folder" or "file"): "\"{path}\" is not a full {what} path; choose the
// {what} again", the path cut as outside texts are.
std::string not_a_full_path(std::string_view path, std::string_view what);

// A call as the page's message carries it: {"cmd": name, "args": value}.
struct CallMessage {
  std::string name;
  lx_core::json::Value args;  // an empty object when absent or null
};

// The call in a message's JSON text. Errors: "the command's arguments are
// nested too deeply" beyond the JSON reader's depth limit, else "a command
// call needs {cmd, args}" for any text that is not such a call.
std::expected<CallMessage, std::string> read_call_message(std::string_view json_text);

// An error reply's text as the page is handed it, a C string: each NUL
// character becomes U+2400 (the picture of NUL), so nothing after it is lost.
std::string reply_error_text(std::string_view text);

}  // namespace quillmere_lib::commands
