// Start-up findings and the environment workarounds taken before anything
// else runs.
//
// Design note. The environment is changed only here, on the main thread,
// while it is the only thread: the library preload step and the DMABUF rule
// run before logging exists and return their outcome as values; the display
// check runs after logging and records its own findings. FINDINGS is only
// appended to, in recording order, and read by the system report.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillmere_lib::preflight {

enum class Severity { Info, Degraded, Fatal };

// "info", "degraded", "fatal".
std::string_view severity_name(Severity severity) noexcept;

struct Finding {
  std::string_view id;  // static text
  Severity severity = Severity::Info;
  std::string what;
  std::optional<std::string> hint;
};

struct Findings {
  std::mutex mutex;
  std::vector<Finding> list;
};
extern Findings FINDINGS;

// Logs the finding's what (target quillmere_lib::preflight, at info, warn or
// error by severity) and appends it to FINDINGS. Never fails.
void record(Finding finding) noexcept;
// A copy of every finding, in recording order.
std::vector<Finding> findings();

namespace session {
std::string no_display_message();
// For a DISPLAY or WAYLAND_DISPLAY that is set (each given value is quoted)
// but on which no window could be opened.
std::string unopenable_display_message(std::optional<std::string_view> display,
                                       std::optional<std::string_view> wayland);
}

// The text of the set-up step's fatal dialog about the data directory.
std::string data_dir_message(const std::filesystem::path& dir, std::string_view detail);

// ---- the library preload step (running from an AppImage) ----

// Where the host's Wayland client library may be, probed in this order.
inline constexpr std::string_view kWaylandCandidates[] = {
    "/usr/lib/libwayland-client.so.0",
    "/usr/lib/x86_64-linux-gnu/libwayland-client.so.0",
    "/usr/lib64/libwayland-client.so.0",
    "/lib/x86_64-linux-gnu/libwayland-client.so.0",
};

struct PreloadInputs {
  bool appimage = false;           // APPIMAGE or APPDIR present
  bool already_done = false;       // QUILLMERE_LIB_PRELOAD_DONE present
  bool asked_not_to = false;       // QUILLMERE_NO_LIB_PRELOAD counts
  std::optional<std::string> ld_preload;  // raw bytes
  std::optional<std::string> candidate;   // first candidate that exists
};

// Re-execute with this LD_PRELOAD value.
struct Reexecute {
  std::string ld_preload;
};

// A reason text (why the bundle's own libraries stay in use) or the
// decision to re-execute.
std::variant<std::string_view, Reexecute> decide_preload(const PreloadInputs& in);

// Replaces the process image when the decision says so (and never returns
// then), or returns the reason why it did not. `args` are the command-line
// arguments after the program name.
std::string_view prefer_host_wayland(std::span<char* const> args);

// The environment for programs the application starts (as "NAME=value"):
// the preload that the re-execution added for this process is taken back
// out, LD_PRELOAD is what it was before, and the re-execution's markers are
// gone, so a started program makes its own decisions; the same holds for
// the script engine's settings the application made for its page.
std::vector<std::string> child_environment(std::span<const std::string> environment);
std::vector<std::string> child_environment();

// ---- the DMABUF rule ----

struct DmabufOutcome {
  enum class Kind { AlreadySet, Kept, NotNeeded, Disabled };
  Kind kind = Kind::NotNeeded;
  std::string_view reason;  // for Disabled

  friend bool operator==(const DmabufOutcome&, const DmabufOutcome&) = default;
};

inline constexpr std::string_view kAppImageReason =
    "the app is running from an AppImage, whose bundled graphics libraries come ahead of the host's";
inline constexpr std::string_view kNvidiaReason = "the proprietary nvidia driver is loaded";

DmabufOutcome decide_dmabuf(bool already_set, bool keep_counts, bool appimage, bool nvidia);
// May set WEBKIT_DISABLE_DMABUF_RENDERER to "1".
DmabufOutcome webkit_dmabuf();

// ---- the page's heaps ----

// The web process's script engine lets its heap grow to some four times
// what it held after its last collection before it collects again, as long
// as the heap is a small share of the machine's memory: on a desktop that is
// every page, and with a library of half a million photographs (some 100 MB
// of script heap with the photo table) a scroll through the cull review
// left 55 MB of garbage standing and the grid's scrolls 25 MB more, none of
// it collected in the minute and a half after. Allowed to grow by a quarter
// (heapGrowthMaxIncrease), it collects every few tens of MB allocated
// instead, mostly beside the page's thread; but never below 128 MB
// (largeHeapSize): a small heap growing by a quarter collected every few MB,
// and at 50,000 photographs the grid's wheel frames went from 17 to 60 ms.
// The pictures the page decodes (a 2560 px proxy is some 17 MB, a render at
// the view's size some 6 MB) are freed to the C library's heap, which after
// the first such block freed raises the size it maps on its own to that
// block's and keeps later ones in its arenas: a walk through the viewer
// left some 40 MB of freed pictures in the web process for good. With the
// size fixed (MALLOC_MMAP_THRESHOLD_), a block of 4 MB or more is mapped on
// its own and given back when it is freed.
// Set in the environment the web process inherits, before any thread runs;
// a value already there is left as it is, and the names set are listed in
// kPageHeapMarker, so that programs the application starts do not inherit
// them (child_environment).
struct PageHeapSetting {
  const char* name;
  const char* value;
};
inline constexpr PageHeapSetting kPageHeap[] = {
    {"JSC_heapGrowthMaxIncrease", "0.25"},
    {"JSC_largeHeapSize", "134217728"},
    {"MALLOC_MMAP_THRESHOLD_", "4194304"},
};
inline constexpr const char* kPageHeapMarker = "QUILLMERE_PAGE_HEAP_SET";
void page_heap();

// The findings of the first two steps, made once logging exists: first the
// DMABUF finding (unless NotNeeded), then the preload finding (unless the
// reason needs none).
void record_early_findings(const DmabufOutcome& dmabuf, std::string_view preload_reason);

// ---- the display check ----

enum class SessionDecision { GoOn, DropX11Backend, NoSession };

// `gdk_backend` is GDK_BACKEND as text (nullopt when unset or not UTF-8);
// `display`/`wayland`: DISPLAY/WAYLAND_DISPLAY present and not empty.
SessionDecision decide_session(std::optional<std::string_view> gdk_backend, bool display, bool wayland);

namespace session {
// Returns when start-up may go on; may remove GDK_BACKEND; ends the process
// with status 78 when there is no graphical session.
void check();
// Records and prints that there is no graphical session; the status to end
// with, 78. Also for a session the environment promised but no backend
// could open.
int report_no_display();
// The same ending for a session the environment names (DISPLAY or
// WAYLAND_DISPLAY set) but no backend could open, with a message that says
// which one was tried; without either set, report_no_display's.
int report_unopenable_display();
}  // namespace session

// True when the variable counts as a user's request: present, not empty
// and not exactly "0".
bool counts(const char* value) noexcept;

}  // namespace quillmere_lib::preflight
