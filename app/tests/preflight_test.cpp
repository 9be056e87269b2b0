/*
 * Tests the decisions made at start-up: whether to run again with another LD_PRELOAD, which heap
 * settings to put in the environment, whether WebKit's DMABUF renderer stays on, and whether there
 * is a session to open a window in. The decide_ functions take their inputs as arguments, so their
 * tables need no particular machine. page_heap() and the findings list act on state of the whole
 * process, so those tests clean up or measure from a count taken first. child_environment() takes
 * the earlier steps back for started programs, guided by the markers they left.
 */
#include "quillmere_lib/preflight.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "lx_core/log.hpp"

namespace quillmere_lib::preflight {
namespace {

// The first row also sets the flag for "asked not to", yet the AppImage reason is given, so that
// question comes first. Where the program re-executes, the host's library goes before the user's
// value with one space between: " /a.so  " ends up after two spaces, the separator and its own.
TEST(LibraryPreload, DecidesByTheFirstRowThatApplies) {
  const std::string third(kWaylandCandidates[2]);
  struct Case {
    PreloadInputs in;
    std::string expected;  // a reason, or "exec:" and the new LD_PRELOAD
  };
  const Case cases[] = {
      {{false, false, true, std::nullopt, third}, "not running from an AppImage"},
      {{true, true, false, std::nullopt, third}, "already re-executed once"},
      {{true, false, true, std::nullopt, third}, "asked not to"},
      {{true, false, false, std::nullopt, std::nullopt}, "this host has no copy of libwayland-client to prefer"},
      {{true, false, false, std::nullopt, third}, "exec:" + third},
      {{true, false, false, "/opt/x.so", third}, "exec:" + third + " /opt/x.so"},
      {{true, false, false, "   ", third}, "exec:" + third},  // only white space: replaced
      {{true, false, false, " /a.so  ", third}, "exec:" + third + "  /a.so  "},  // kept exactly as it was
  };
  for (const Case& c : cases) {
    const auto d = decide_preload(c.in);
    // Both alternatives become one string so that a single column can hold either; the prefix
    // keeps a new LD_PRELOAD from passing for a reason.
    const std::string got = std::holds_alternative<Reexecute>(d) ? "exec:" + std::get<Reexecute>(d).ld_preload
                                                                  : std::string(std::get<std::string_view>(d));
    EXPECT_EQ(got, c.expected);
  }
}

// Null is what getenv returns for an unset variable. The value is compared as text, not as a
// number, so "0" is off but "00" is on.
TEST(LibraryPreload, OnlyNonEmptyValuesOtherThanZeroCount) {
  EXPECT_FALSE(counts(nullptr));
  EXPECT_FALSE(counts(""));
  EXPECT_FALSE(counts("0"));
  EXPECT_TRUE(counts("1"));
  EXPECT_TRUE(counts("yes"));
  EXPECT_TRUE(counts("00"));
}

// Vectors are compared, so the entries that stay must keep their order. The heap marker holds a
// comma-separated list of names, and a JSC_ entry it does not list stays. In the last row the
// marker has no equals sign and must still be dropped.
TEST(LibraryPreload, StartedProgramsGetTheEnvironmentFromBeforeTheReexecution) {
  using Env = std::vector<std::string>;
  struct Case {
    Env in;
    Env out;
  };
  const Case cases[] = {
      // Re-executed over an earlier preload: the earlier one comes back alone.
      {{"PATH=/bin", "LD_PRELOAD=/usr/lib/libwayland-client.so.0 /opt/x.so", "QUILLMERE_LIB_PRELOAD_DONE=1",
        "QUILLMERE_LIB_PRELOAD_BEFORE=/opt/x.so"},
       {"PATH=/bin", "LD_PRELOAD=/opt/x.so"}},
      // Re-executed without one: no preload at all.
      {{"LD_PRELOAD=/usr/lib/libwayland-client.so.0", "QUILLMERE_LIB_PRELOAD_DONE=1", "HOME=/root"}, {"HOME=/root"}},
      // Not re-executed: the user's preload is theirs.
      {{"LD_PRELOAD=/opt/y.so", "HOME=/root"}, {"LD_PRELOAD=/opt/y.so", "HOME=/root"}},
      // The page's heap setting the application made goes; one the user had set stays.
      {{"JSC_heapGrowthMaxIncrease=0.25", "JSC_smallHeapGrowthFactor=3", "HOME=/root",
        "QUILLMERE_PAGE_HEAP_SET=JSC_heapGrowthMaxIncrease"},
       {"JSC_smallHeapGrowthFactor=3", "HOME=/root"}},
      {{"JSC_heapGrowthMaxIncrease=0.25", "JSC_logGC=1", "QUILLMERE_PAGE_HEAP_SET=JSC_heapGrowthMaxIncrease,JSC_logGC",
        "PATH=/bin"},
       {"PATH=/bin"}},
      // Without the marker it is the user's.
      {{"JSC_heapGrowthMaxIncrease=1", "PATH=/bin"}, {"JSC_heapGrowthMaxIncrease=1", "PATH=/bin"}},
      {{"QUILLMERE_PAGE_HEAP_SET", "PATH=/bin"}, {"PATH=/bin"}},
  };
  for (const Case& c : cases) EXPECT_EQ(child_environment(c.in), c.out);
}

// The process's own environment: what the web process will inherit.
TEST(PageHeap, SetsWhatWasNotSetAndMarksOnlyThat) {
  // Every setting but one already there, as the user's own.
  const char* floor = kPageHeap[1].name;
  ::unsetenv(kPageHeapMarker);
  ::unsetenv(floor);
  for (const PageHeapSetting& s : kPageHeap) {
    // Compares pointers, not text, which works because floor was read from this same table.
    if (s.name != floor) ::setenv(s.name, "2", 1);
  }
  page_heap();
  for (const PageHeapSetting& s : kPageHeap) {
    if (s.name == floor) continue;
    EXPECT_STREQ(std::getenv(s.name), "2") << s.name;
  }
  EXPECT_STREQ(std::getenv(floor), kPageHeap[1].value);
  // The marker may name just this setting: child_environment() drops what is listed here, so
  // naming one of the user's own would hide it from started programs.
  EXPECT_STREQ(std::getenv(kPageHeapMarker), floor);
  // Programs the application starts get the user's value, not the application's.
  const std::vector<std::string> started = child_environment();
  for (const PageHeapSetting& s : kPageHeap) {
    if (s.name == floor) continue;
    EXPECT_NE(std::find(started.begin(), started.end(), std::string(s.name) + "=2"), started.end()) << s.name;
  }
  // rfind from position 0 can match only at the start, so 0 means the entry begins with that text.
  for (const std::string& e : started) {
    EXPECT_NE(e.rfind(std::string(floor) + "=", 0), 0u) << e;
    EXPECT_NE(e.rfind(kPageHeapMarker, 0), 0u) << e;
  }
  // The environment belongs to the process, so values left here would reach tests that run later.
  for (const PageHeapSetting& s : kPageHeap) ::unsetenv(s.name);
  ::unsetenv(kPageHeapMarker);
}

// A renderer setting already made wins over the other three inputs. With both an AppImage and the
// nvidia driver, the AppImage reason is the one given.
TEST(DmabufRule, DecidesByTheFirstRowThatApplies) {
  using K = DmabufOutcome::Kind;
  struct Case {
    bool already_set, keep, appimage, nvidia;
    DmabufOutcome expected;
  };
  const Case cases[] = {
      {true, true, true, true, {K::AlreadySet, {}}},
      {false, true, false, false, {K::Kept, {}}},  // decided before NotNeeded
      {false, false, false, false, {K::NotNeeded, {}}},
      {false, false, true, true, {K::Disabled, kAppImageReason}},
      {false, false, true, false, {K::Disabled, kAppImageReason}},
      {false, false, false, true, {K::Disabled, kNvidiaReason}},
  };
  for (const Case& c : cases) EXPECT_EQ(decide_dmabuf(c.already_set, c.keep, c.appimage, c.nvidia), c.expected);
}

// "x11" with only a Wayland display is dropped so that start-up can go on; with no display at all
// there is nothing to fall back to. The value is trimmed first, so a blank one counts as unset.
TEST(DisplayCheck, DecidesByTheFirstRowThatApplies) {
  using D = SessionDecision;
  struct Case {
    std::optional<std::string_view> backend;
    bool display, wayland;
    D expected;
  };
  const Case cases[] = {
      {" x11 ", false, true, D::DropX11Backend},
      {"x11", false, false, D::NoSession},
      {"x11", true, false, D::GoOn},
      {"X11", false, false, D::GoOn},  // exact and case-sensitive: another backend, trusted
      {"x11,wayland", false, false, D::GoOn},
      {"wayland", false, false, D::GoOn},
      {std::nullopt, false, false, D::NoSession},
      {"  ", false, false, D::NoSession},
      {std::nullopt, true, false, D::GoOn},
      {std::nullopt, false, true, D::GoOn},
  };
  for (const Case& c : cases)
    EXPECT_EQ(decide_session(c.backend, c.display, c.wayland), c.expected) << (c.backend ? *c.backend : "(unset)");
}

TEST(Findings, AreLoggedBySeverityAndKeptInRecordingOrder) {
  lx_core::log::ScopedCapture cap;
  // Other tests in the process may have recorded findings already, so positions are counted from
  // here.
  const auto before = findings().size();
  record_early_findings({DmabufOutcome::Kind::Disabled, kNvidiaReason}, "asked not to");
  record({"models-missing", Severity::Degraded, "3 of the analysis models are not on this machine",
          "Settings → Library can fetch them"});
  const auto all = findings();
  // The first call recorded two findings and record() the third. Asserting the size keeps the
  // indexing below within bounds.
  ASSERT_EQ(all.size(), before + 3);
  EXPECT_EQ(all[before].id, "webkit-dmabuf");
  EXPECT_EQ(all[before].what,
            "webkit's DMABUF renderer is off because the proprietary nvidia driver is loaded; if this machine's "
            "accelerated path works, QUILLMERE_KEEP_DMABUF=1 keeps it on");
  EXPECT_FALSE(all[before].hint);
  EXPECT_EQ(all[before + 1].id, "appimage-libraries");
  EXPECT_EQ(all[before + 1].what, "the bundle's own libraries are in use: asked not to");
  EXPECT_EQ(all[before + 2].hint, "Settings → Library can fetch them");
  using lx_core::log::Level;
  EXPECT_TRUE(cap->contains(Level::Info, "quillmere_lib::preflight", "DMABUF renderer is off"));
  EXPECT_TRUE(cap->contains(Level::Warn, "quillmere_lib::preflight", "3 of the analysis models"));
}

// Both texts are reasons from the preload table above. Unlike "asked not to", they leave no trace
// in the list.
TEST(Findings, ReasonsThatNeedNoFindingMakeNone) {
  const auto before = findings().size();
  record_early_findings({DmabufOutcome::Kind::NotNeeded, {}}, "not running from an AppImage");
  record_early_findings({DmabufOutcome::Kind::NotNeeded, {}}, "already re-executed once");
  EXPECT_EQ(findings().size(), before);
}

// The detail is passed through word for word as a paragraph of its own, separate from the
// directory named at the end.
TEST(StartupMessages, DataDirectoryMessageFramesTheDetail) {
  EXPECT_EQ(data_dir_message("/home/a/.local/share/Quillmere", "/x is not writable: Permission denied"),
            "Quillmere cannot use its data directory, so it has nowhere to keep your libraries.\n\n"
            "/x is not writable: Permission denied\n\n"
            "The directory is /home/a/.local/share/Quillmere. Usually this is a read-only home directory, a full "
            "disk, or an XDG_DATA_HOME pointing somewhere that does not exist.");
}

}  // namespace
}  // namespace quillmere_lib::preflight
