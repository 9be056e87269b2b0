/*
 * Carries a command from the page to its body and brings exactly one reply back. A message is
 * parsed into a name and arguments, the name is turned into a slot index, and the body runs on the
 * interactive or the general executor, with a Completion that answers even if the task is dropped.
 * Bodies read their arguments through Call, whose helpers turn bad paths and names into sentences
 * for the page. Binding must be finished before calls begin, as the slots have no lock.
 */
#include "quillmere_lib/commands/dispatcher.hpp"

#include <array>
#include <exception>

#include "lx_core/log.hpp"
#include "lx_core/paths.hpp"
#include "lx_core/text.hpp"

namespace quillmere_lib::commands {
namespace {

namespace json = lx_core::json;
constexpr std::string_view kTarget = "quillmere_lib::commands";

// Holds a call's completion and gives it exactly one reply: the first one
// offered, or, when it is destroyed before any (a task dropped unrun by its
// executor), a failure saying so.
class Completion {
 public:
  Completion(std::string_view command, Dispatcher::Done done) : command_(command), done_(std::move(done)) {}
  // The source is marked as answered, so its destructor stays silent and the duty to reply moves
  // with the callback.
  Completion(Completion&& other) noexcept
      : command_(other.command_), done_(std::move(other.done_)), answered_(std::exchange(other.answered_, true)) {}
  Completion& operator=(Completion&&) = delete;
  Completion(const Completion&) = delete;
  ~Completion() {
    if (!answered_) answer(refuse(fmt::format("{} was dropped before it answered", command_)));
  }

  void answer(Reply reply) noexcept {
    if (answered_) return;
    // Set before the callback runs, so neither a throwing callback nor one that comes back here
    // can lead to a second reply.
    answered_ = true;
    Dispatcher::Done done = std::move(done_);
    try {
      done(std::move(reply));
    } catch (const std::exception& e) {
      lx_core::log::error(kTarget, "the reply to {} could not be delivered: {}", command_, e.what());
    } catch (...) {
      lx_core::log::error(kTarget, "the reply to {} could not be delivered", command_);
    }
  }

 private:
  std::string_view command_;  // one of kCommandNames, which live for good
  Dispatcher::Done done_;
  bool answered_ = false;
};

// Runs one body and answers its call, whatever the body does. A throwing
// body is a program fault: the fault goes to the developer log and the page
// gets a sentence pointing there.
void run(const Dispatcher::Core& core, std::size_t index, const json::Value& args, Completion& completion) {
  const std::string_view name = kCommandNames[index];
  auto fault = [&](std::string_view what) {
    lx_core::log::error(kTarget, "command {} failed: {}", name, what);
    return refuse(fmt::format("{} stopped on an unexpected fault ({}). The developer log has the details.", name, what));
  };
  Reply reply;
  try {
    Call call(name, args, core.managed);
    reply = core.bodies[index](call);
  } catch (const std::exception& e) {
    reply = fault(e.what());
  } catch (...) {
    reply = fault("unknown exception");
  }
  // Kept outside the try block, so trouble in delivering a reply is not taken for a fault of the
  // body.
  completion.answer(std::move(reply));
}

// The name must be in kCommandNames, since the lookup is dereferenced unchecked while the program
// starts; the same holds for the list below.
const std::size_t kLookOnto = *command_index("look_onto");

// See is_interactive.
const std::array<bool, kCommandCount> kInteractive = [] {
  std::array<bool, kCommandCount> marks{};
  for (std::string_view name : {"set_grade", "clear_grade", "set_photo_label", "get_edit", "set_edit", "cancel_job",
                                "cancel_merge_preview"})
    marks[*command_index(name)] = true;
  return marks;
}();

}  // namespace

// Null arguments count as having no members and give a null pointer, while any other non-object is
// an error. A found member points into the call's arguments and lives no longer than they do.
std::expected<const json::Value*, std::string> Call::member(std::string_view key) const {
  if (args_.is_null()) return nullptr;
  if (!args_.if_object()) return std::unexpected(invalid(key, json::invalid_type(args_, "a map").message));
  return args_.find(key);
}

std::expected<std::filesystem::path, std::string> Call::path(std::string_view key, std::string_view what) const {
  auto text = arg<std::string>(key);
  if (!text) return std::unexpected(std::move(text.error()));
  return read_path(*text, what);
}

std::expected<std::optional<std::filesystem::path>, std::string> Call::optional_path(std::string_view key,
                                                                                     std::string_view what) const {
  auto text = arg<std::optional<std::string>>(key);
  if (!text) return std::unexpected(std::move(text.error()));
  // Absent, null and blank all mean that no path was given. path() is stricter: there a text of
  // spaces is refused for not starting with a slash.
  if (!*text || lx_core::text::trim(**text).empty()) return std::nullopt;
  auto read = read_path(**text, what);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(*read);
}

std::expected<std::string, std::string> Call::name(std::string_view key, std::string_view what) const {
  auto text = arg<std::string>(key);
  if (!text) return std::unexpected(std::move(text.error()));
  return read_name(*text, what);
}

namespace {

// An outside text as a refusal quotes it: an excerpt, NULs shown.
std::string quoted(std::string_view text) { return reply_error_text(lx_core::text::excerpt(text)); }

}  // namespace

// Checks an absolute path from the page without touching the disk. The order matters for the
// messages: an empty text is reported as nothing chosen, before front() is read, which needs at
// least one character.
std::expected<std::filesystem::path, std::string> read_path(std::string_view text, std::string_view what) {
  namespace paths = lx_core::paths;
  if (text.empty()) return std::unexpected(fmt::format("no {} chosen", what));
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format("\"{}\" holds a NUL character, which no {} path can hold; choose the {} again",
                                       quoted(text), what, what));
  if (text.front() != '/') return std::unexpected(not_a_full_path(text, what));
  // Both limits count bytes, not characters, so a name in a non-Latin script reaches them with
  // fewer letters.
  if (text.size() > kMaxPathBytes)
    return std::unexpected(fmt::format("the {} path \"{}\" is {} bytes long, more than the {} a path can have; choose "
                                       "the {} again",
                                       what, quoted(text), text.size(), kMaxPathBytes, what));
  const std::vector<paths::Component> parts = paths::components(std::filesystem::path(text));
  for (const paths::Component& part : parts) {
    if (part.kind == paths::ComponentKind::Parent)
      return std::unexpected(fmt::format("the {} path \"{}\" goes up a folder with \"..\", so where it leads depends "
                                         "on the links on the way; choose the {} again",
                                         what, quoted(text), what));
    if (part.name.size() > kMaxNameBytes)
      return std::unexpected(fmt::format("the {} path \"{}\" has a name longer than the {} bytes a name can have; "
                                         "choose the {} again",
                                         what, quoted(text), kMaxNameBytes, what));
  }
  // Rebuilt from the parts just checked, not taken from the raw text.
  return paths::join(parts);
}

// Blanks at the ends are trimmed before the checks and left out of the result: " Trips " becomes
// "Trips", while "Trips/2", "a\b" and ".." are refused.
std::expected<std::string, std::string> read_name(std::string_view text, std::string_view what) {
  const std::string_view name = lx_core::text::trim(text);
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(fmt::format("A {} name cannot be empty or contain a slash.", what));
  if (name.find('\0') != std::string_view::npos)
    return std::unexpected(
        fmt::format("\"{}\" holds a NUL character, which no {} name can hold; choose another name", quoted(name), what));
  if (name.size() > kMaxNameBytes)
    return std::unexpected(fmt::format("the {} name \"{}\" is {} bytes long, more than the {} a name can have; choose "
                                       "a shorter name",
                                       what, quoted(name), name.size(), kMaxNameBytes));
  return std::string(name);
}

std::string not_a_full_path(std::string_view path, std::string_view what) {
  return fmt::format("\"{}\" is not a full {} path; choose the {} again", quoted(path), what, what);
}

std::string Call::invalid(std::string_view key, std::string_view why) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
}

// The flag is only ever set, so a refusal that came before wait_for_refusal began still counts;
// that wait then returns true at once, and false only when the limit passes without one.
void ManagedState::note_refusal() const {
  {
    std::lock_guard lock(mutex_);
    refused_ = true;
  }
  refused_cv_.notify_all();
}

bool ManagedState::wait_for_refusal(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return refused_cv_.wait_for(lock, limit, [this] { return refused_; });
}

// Besides wording the refusal, this wakes whoever waits in wait_for_refusal.
std::string Call::not_managed(std::string_view param) const {
  managed_.note_refusal();
  return fmt::format("state not managed for field `{}` on command `{}`; the application is still starting", param,
                     command_);
}

bool is_interactive(std::size_t command) noexcept { return command < kCommandCount && kInteractive[command]; }

Dispatcher::Dispatcher(std::shared_ptr<runtime::Executor> runtime, std::shared_ptr<runtime::Executor> interactive)
    // A dispatcher given no runtime still answers every call.
    : runtime_(runtime ? std::move(runtime) : std::make_shared<lx_core::jobs::BlockingPool>(4)),
      interactive_(std::move(interactive)),
      core_(std::make_shared<Core>()) {
  // Every slot gets a body, so a command that is never bound answers with a sentence and no empty
  // function is called.
  for (Body& body : core_->bodies) body = [](Call&) -> Reply { return refuse(std::string(kNotBuiltYet)); };
}

Dispatcher Dispatcher::with_commands(std::shared_ptr<runtime::Executor> runtime,
                                     std::shared_ptr<runtime::Executor> interactive) {
  Dispatcher d(std::move(runtime), std::move(interactive));
  bind_commands(d);
  return d;
}

// An unknown name or an empty body changes nothing and answers false; otherwise the new body
// replaces the old one.
bool Dispatcher::bind(std::string_view name, Body body) {
  const auto index = command_index(name);
  if (!index || !body) return false;
  core_->bodies[*index] = std::move(body);
  return true;
}

// The result says only whether the name is known; success or failure of the command reaches
// `done`. That callback may run before this returns, for example for an unknown name, or later on
// an executor thread.
bool Dispatcher::call(std::string_view name, json::Value args, Done done) {
  const auto index = command_index(name);
  if (!index) {
    Completion unknown("", std::move(done));
    unknown.answer(refuse(fmt::format("Command {} not found", lx_core::text::excerpt(name))));
    return false;
  }
  // Uses the table's own copy of the name, because the caller's view may be gone by the time the
  // task runs.
  Completion completion(kCommandNames[*index], std::move(done));
  // This one command runs on the calling thread, so the caller is held until its reply has been
  // offered.
  if (*index == kLookOnto) {
    run(*core_, *index, args, completion);
    return true;
  }
  // The task owns everything it needs, the dispatcher's innards included,
  // so nothing it touches can go away under it.
  runtime::Executor& lane = interactive_ && is_interactive(*index) ? *interactive_ : *runtime_;
  try {
    lane.spawn([core = core_, index = *index, args = std::move(args),
                           completion = std::move(completion)]() mutable { run(*core, index, args, completion); });
  } catch (...) {
    // The task, destroyed unrun, has answered its call.
  }
  return true;
}

// Absent or null args become an empty object, so {"cmd":"about_info"} is a complete message. A
// missing cmd, or one that is not a string, is refused.
std::expected<CallMessage, std::string> read_call_message(std::string_view json_text) {
  auto parsed = json::parse(json_text);
  if (!parsed) {
    // The parser's exact wording is compared here; if that text changes, deep nesting gets the
    // general message below.
    if (parsed.error().message == "recursion limit exceeded")
      return std::unexpected(fmt::format("the command's arguments are nested too deeply (more than {} levels)",
                                         json::kMaxDepth));
    return std::unexpected("a command call needs {cmd, args}");
  }
  const json::Value* cmd = parsed->find("cmd");
  if (!cmd || !cmd->if_string()) return std::unexpected("a command call needs {cmd, args}");
  CallMessage call{*cmd->if_string(), json::Value(json::Value::Object{})};
  // Moved out, not copied: the arguments can be an edit of megabytes.
  for (json::Member& m : *parsed->if_object())
    if (m.key == "args") {
      if (!m.value.is_null()) call.args = std::move(m.value);
      // Only the first "args" member counts; a repeated one is ignored.
      break;
    }
  return call;
}

// Makes NULs visible as the symbol U+2400 and passes every other byte through unchanged. Each NUL
// grows from one byte to three in UTF-8, so the reserved size is a starting point, not a limit.
std::string reply_error_text(std::string_view text) {
  constexpr std::string_view kNulPicture = "\u2400";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0')
      out += kNulPicture;
    else
      out += c;
  }
  return out;
}

}  // namespace quillmere_lib::commands
