// The three environment decisions of start-up. Each decision is a pure
// function of what was read, so the tables can be tested without touching
// the test process's environment; the wrappers read and write the real one.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "lx_core/text.hpp"
#include "quillmere_lib/preflight.hpp"

extern char** environ;

namespace quillmere_lib::preflight {
namespace {

// Set just before execve, so that the new process image finds it and does not re-execute again;
// without it the start would loop.
constexpr const char* kDoneMarker = "QUILLMERE_LIB_PRELOAD_DONE";
// The LD_PRELOAD this process had before the re-execution prepended the
// host's library; only set when it had one. Lets started programs get the
// original back.
constexpr const char* kPreviousPreload = "QUILLMERE_LIB_PRELOAD_BEFORE";

bool present(const char* name) { return std::getenv(name) != nullptr; }

bool exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

bool running_from_appimage() { return present("APPIMAGE") || present("APPDIR"); }

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  // For " x11 " the first kept index is 1 and the last 3, giving a length of 3. Text that is all
  // white space returns early, so the subtraction never sees npos.
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool present_and_not_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

// Reads a switch variable: unset, empty and "0" mean no, and anything else means yes, even "false"
// or "00".
bool counts(const char* value) noexcept {
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

std::variant<std::string_view, Reexecute> decide_preload(const PreloadInputs& in) {
  // The first reason that applies is returned, so the order settles which one is reported. Past
  // these checks a candidate is certain to exist.
  if (!in.appimage) return std::string_view("not running from an AppImage");
  if (in.already_done) return std::string_view("already re-executed once");
  if (in.asked_not_to) return std::string_view("asked not to");
  if (!in.candidate) return std::string_view("this host has no copy of libwayland-client to prefer");
  std::string value = *in.candidate;
  // The host's library goes first and the earlier list follows: candidate A with LD_PRELOAD "B C"
  // gives "A B C". A blank earlier value adds nothing.
  if (in.ld_preload && !trim(lx_core::text::utf8_lossy(*in.ld_preload)).empty()) {
    value += ' ';
    value += *in.ld_preload;  // exactly as it was
  }
  return Reexecute{std::move(value)};
}

// Returns only when this process carries on, with the reason; a successful execve starts the
// program afresh instead. args goes after exe in the new argument list, so it must not hold the
// program's own name.
std::string_view prefer_host_wayland(std::span<char* const> args) {
  PreloadInputs in;
  in.appimage = running_from_appimage();
  in.already_done = present(kDoneMarker);
  in.asked_not_to = counts(std::getenv("QUILLMERE_NO_LIB_PRELOAD"));
  if (const char* v = std::getenv("LD_PRELOAD")) in.ld_preload = v;
  // Probed in every case, before any of the values is looked at.
  for (std::string_view candidate : kWaylandCandidates) {
    if (exists(candidate)) {
      in.candidate = std::string(candidate);
      break;
    }
  }
  auto decision = decide_preload(in);
  if (auto* reason = std::get_if<std::string_view>(&decision)) return *reason;

  char exe[4096];
  // readlink writes no terminator, so one byte is kept back for the one added below.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "could not find this executable to re-execute";
  exe[n] = '\0';

  std::vector<char*> argv;
  argv.push_back(exe);
  for (char* a : args) argv.push_back(a);
  argv.push_back(nullptr);

  // Saved before LD_PRELOAD is overwritten, so that child_environment can later restore it. Set
  // only if there was a value, since its absence tells child_environment to drop LD_PRELOAD
  // altogether.
  if (in.ld_preload) ::setenv(kPreviousPreload, in.ld_preload->c_str(), 1);
  ::setenv("LD_PRELOAD", std::get<Reexecute>(decision).ld_preload.c_str(), 1);
  ::setenv(kDoneMarker, "1", 1);
  ::execve(exe, argv.data(), environ);
  // Copied at once, because the calls that restore the environment may change errno.
  const int err = errno;
  // Still this process: put the environment back as it was.
  ::unsetenv(kDoneMarker);
  ::unsetenv(kPreviousPreload);
  if (in.ld_preload) {
    ::setenv("LD_PRELOAD", in.ld_preload->c_str(), 1);
  } else {
    ::unsetenv("LD_PRELOAD");
  }
  if (err == EACCES || err == EPERM) return "could not re-execute: permission denied";
  return "could not re-execute";
}

std::vector<std::string> child_environment(std::span<const std::string> environment) {
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  bool reexecuted = false;
  const std::string* before = nullptr;
  std::string_view page_heap_set;  // the names page_heap() set, comma-separated
  // A first pass gathers the markers, as they may stand after the variables they affect.
  for (const std::string& e : environment) {
    if (name_of(e) == kDoneMarker) reexecuted = true;
    if (name_of(e) == kPreviousPreload) before = &e;
    // The + 1 skips the equals sign; min keeps the start in range for an entry that has none.
    if (name_of(e) == kPageHeapMarker) page_heap_set = std::string_view(e).substr(std::min(e.size(), std::strlen(kPageHeapMarker) + 1));
  }
  auto set_for_the_page = [&](std::string_view name) {
    for (std::string_view rest = page_heap_set; !rest.empty();) {
      const auto comma = rest.find(',');
      // Whole names are compared: for the list "AB,C", "AB" and "C" match but "A" does not. When
      // no comma is left, npos makes substr take the rest.
      if (rest.substr(0, comma) == name) return true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return false;
  };
  std::vector<std::string> out;
  for (const std::string& e : environment) {
    const std::string_view name = name_of(e);
    if (name == kDoneMarker || name == kPreviousPreload || name == kPageHeapMarker) continue;
    // The re-execution put the host's library in this value, so it goes; the earlier value, if one
    // was saved, is added back at the end.
    if (reexecuted && name == "LD_PRELOAD") continue;
    if (set_for_the_page(name)) continue;
    out.push_back(e);
  }
  // The part cut from the saved entry starts with its equals sign, so "=x" becomes "LD_PRELOAD=x".
  if (reexecuted && before != nullptr) out.push_back("LD_PRELOAD" + before->substr(std::strlen(kPreviousPreload)));
  return out;
}

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return child_environment(env);
}

// The user's own settings win over the detected conditions. With both an AppImage and the nvidia
// module, the AppImage reason is the one given.
DmabufOutcome decide_dmabuf(bool already_set, bool keep_counts, bool appimage, bool nvidia) {
  using K = DmabufOutcome::Kind;
  if (already_set) return {K::AlreadySet, {}};
  if (keep_counts) return {K::Kept, {}};
  if (!appimage && !nvidia) return {K::NotNeeded, {}};
  return {K::Disabled, appimage ? kAppImageReason : kNvidiaReason};
}

DmabufOutcome webkit_dmabuf() {
  const bool already_set = present("WEBKIT_DISABLE_DMABUF_RENDERER");
  const bool keep = counts(std::getenv("QUILLMERE_KEEP_DMABUF"));
  const bool appimage = running_from_appimage();
  const bool nvidia = exists("/sys/module/nvidia");
  const DmabufOutcome outcome = decide_dmabuf(already_set, keep, appimage, nvidia);
  if (outcome.kind == DmabufOutcome::Kind::Disabled) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  return outcome;
}

void page_heap() {
  std::string set;
  for (const PageHeapSetting& s : kPageHeap) {
    // A variable that was already set stays as it is and out of the marker, so child_environment
    // passes it on while removing the names listed here.
    if (present(s.name)) continue;
    ::setenv(s.name, s.value, 1);
    if (!set.empty()) set += ',';
    set += s.name;
  }
  if (!set.empty()) ::setenv(kPageHeapMarker, set.c_str(), 1);
}

void record_early_findings(const DmabufOutcome& dmabuf, std::string_view preload_reason) {
  using K = DmabufOutcome::Kind;
  switch (dmabuf.kind) {
    case K::AlreadySet:
      record({"webkit-dmabuf", Severity::Info,
              "WEBKIT_DISABLE_DMABUF_RENDERER was already set; leaving it as it is", std::nullopt});
      break;
    case K::Kept:
      record({"webkit-dmabuf", Severity::Info, "keeping webkit's DMABUF renderer, as QUILLMERE_KEEP_DMABUF asks",
              std::nullopt});
      break;
    case K::Disabled:
      record({"webkit-dmabuf", Severity::Info,
              "webkit's DMABUF renderer is off because " + std::string(dmabuf.reason) +
                  "; if this machine's accelerated path works, QUILLMERE_KEEP_DMABUF=1 keeps it on",
              std::nullopt});
      break;
    case K::NotNeeded: break;
  }
  // These two texts must match those in decide_preload word for word; otherwise an ordinary start
  // would be recorded as a finding.
  if (preload_reason != "not running from an AppImage" && preload_reason != "already re-executed once") {
    record({"appimage-libraries", Severity::Info,
            "the bundle's own libraries are in use: " + std::string(preload_reason), std::nullopt});
  }
}

SessionDecision decide_session(std::optional<std::string_view> gdk_backend, bool display, bool wayland) {
  const std::string_view backend = gdk_backend ? trim(*gdk_backend) : std::string_view();
  // Only the exact value x11 is caught here: "x11,wayland" passes as another backend on the next
  // line, with or without a display.
  if (backend == "x11" && !display) return wayland ? SessionDecision::DropX11Backend : SessionDecision::NoSession;
  if (!backend.empty()) return SessionDecision::GoOn;  // another backend, or x11 with an X server: trusted
  return display || wayland ? SessionDecision::GoOn : SessionDecision::NoSession;
}

namespace session {
void check() {
  std::optional<std::string_view> backend;
  // A value that is not UTF-8 is treated as unset.
  if (const char* v = std::getenv("GDK_BACKEND"); v != nullptr && lx_core::text::is_utf8(v)) backend = v;
  switch (decide_session(backend, present_and_not_empty("DISPLAY"), present_and_not_empty("WAYLAND_DISPLAY"))) {
    case SessionDecision::GoOn: return;
    case SessionDecision::DropX11Backend:
      ::unsetenv("GDK_BACKEND");
      record({"gdk-backend-x11-dropped", Severity::Info,
              "this bundle asked for X11 but there is no X server, so the window will use Wayland instead",
              "installing XWayland would let the bundle have the X11 it prefers, which is the better-tested path "
              "for a packaged webkit"});
      return;
    case SessionDecision::NoSession:
      // report_no_display only reports and returns the status, 78; the exit happens here.
      std::exit(report_no_display());
  }
}

namespace {
int report_session_failure(const std::string& message) {
  record({"no-display", Severity::Fatal, message, std::nullopt});
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  return 78;
}

std::optional<std::string_view> given(const char* name) {
  if (!present_and_not_empty(name)) return std::nullopt;
  return std::string_view(std::getenv(name));
}
}  // namespace

int report_no_display() { return report_session_failure(no_display_message()); }

int report_unopenable_display() {
  const auto display = given("DISPLAY");
  const auto wayland = given("WAYLAND_DISPLAY");
  // With neither variable set there is no display to name, so the message is the one for a missing
  // session.
  if (!display && !wayland) return report_no_display();
  return report_session_failure(unopenable_display_message(display, wayland));
}
}  // namespace session

}  // namespace quillmere_lib::preflight
