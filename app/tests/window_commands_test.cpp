// The window, interface, desktop and diagnostics commands over the real
// dispatcher, with a recording shell host and a fake desktop opener.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "lx_core/files.hpp"
#include "lx_core/log.hpp"
#include "lx_core/jobs.hpp"
#include "quillmere_lib/commands/diagnostics.hpp"
#include "quillmere_lib/commands/window.hpp"
#include "quillmere_lib/devlog.hpp"
#include "quillmere_lib/preflight.hpp"
#include "quillmere_lib/setup.hpp"
#include "quillmere_lib/version.hpp"
#include "quillmere_lib/zoom.hpp"
#include "state_fixture.hpp"

namespace quillmere_lib::commands {
namespace {

namespace fs = std::filesystem;
namespace json = lx_core::json;
using testing::as_json;

// The dispatcher with the desktop registered and no application state.
struct Desk {
  testing::TempDir data;
  std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
  Dispatcher dispatcher = Dispatcher::with_commands(std::make_shared<lx_core::jobs::BlockingPool>(2));

  // With `main_window` false the host has no windows at all, which is how the tests reach the
  // answers given when there is nothing to act on.
  explicit Desk(bool main_window = true) {
    if (main_window) host->windows["main"] = {};
    dispatcher.manage(std::make_shared<Desktop>(Desktop{shell::Handle(host), data.path()}));
    // The wanted zoom is one value for the whole process, so each Desk sets it back to 1.0;
    // otherwise a factor set by an earlier test would show up in this one.
    zoom::WANTED.store(1.0);
  }
  // Tasks the main loop never ran hold the host: let them go with it.
  ~Desk() { host->posted.clear(); }
  std::string text(std::string_view name, std::string_view args = "{}") {
    return testing::reply_text(dispatcher, name, args);
  }
  // A call whose body waits for the main loop, which runs meanwhile.
  std::string text_with_loop(std::string_view name, std::string_view args = "{}") {
    // The command runs on a second thread because its body waits for a task posted to the main
    // loop. This thread plays that loop, running the posted tasks about every 5 ms until the reply
    // is there. Called directly, the command would be waiting for a loop that nobody runs.
    auto reply = std::async(std::launch::async, [&] { return text(name, args); });
    while (reply.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) host->run_posted();
    return reply.get();
  }
};

TEST(RememberWindowGround, WritesSixLowerCaseDigitsTheSetUpReadsBack) {
  struct Case {
    std::string_view hex;
    std::string_view written;  // "" when refused
    std::string_view refusal;
  };
  // Surrounding blanks are trimmed, the "#" is optional, three digits are doubled (#FFF becomes
  // #ffffff) and the last two of eight are dropped (#1b1917cc becomes #1b1917). The length is
  // checked before the digits: "#12345z" and "red" have accepted lengths, six and three, so they
  // fail on a digit instead. A refusal quotes the text it was given, which is why the one for ""
  // starts with a colon.
  const Case cases[] = {
      {"#1b1917", "#1b1917", ""},
      {"  #FFF \n", "#ffffff", ""},
      {"#1b1917cc", "#1b1917", ""},
      {"A0b1C2", "#a0b1c2", ""},
      {"#12345", "",
       "#12345: Invalid hex color length, must be either 3, 6 or 8, for example: #fff, #ffffff, or #ffffffff"},
      {"", "", ": Invalid hex color length, must be either 3, 6 or 8, for example: #fff, #ffffff, or #ffffffff"},
      {"#12345z", "", "#12345z: invalid digit found in string"},
      {"red", "", "red: invalid digit found in string"},
  };
  for (const Case& c : cases) {
    // A new Desk, and so a new data folder, for each case: a file written by an accepted colour
    // would otherwise be found by the check that a refused one writes nothing.
    Desk d;
    const std::string got = d.text("remember_window_ground", fmt::format(R"({{"hex":{}}})", as_json(c.hex)));
    const fs::path file = d.data.path() / "window-ground";
    if (c.written.empty()) {
      EXPECT_EQ(got, fmt::format("<failure: {}>", c.refusal)) << c.hex;
      EXPECT_FALSE(fs::exists(file)) << c.hex;
      continue;
    }
    EXPECT_EQ(got, "null") << c.hex;
    EXPECT_EQ(lx_core::files::read_file(file).value_or("?"), c.written) << c.hex;
    const auto read = read_window_ground(d.data.path());
    ASSERT_TRUE(read) << c.hex;
    // Printing the parsed channels again must give the written text, so writer and reader agree on
    // the format: #1b1917 is read as 27, 25, 23 and printed back as 1b, 19, 17.
    EXPECT_EQ(fmt::format("#{:02x}{:02x}{:02x}", read->r, read->g, read->b), c.written);
  }
}

TEST(RememberWindowGround, AnswersTheSystemsTextWhenTheFolderCannotBeMade) {
  Desk d;
  // A plain file stands where a parent folder is needed, so "file/data" cannot be created. Unlike
  // a folder without write permission, this also fails when the tests run as root.
  testing::put_file(d.data.path() / "file", "x");
  d.dispatcher.manage(std::make_shared<Desktop>(Desktop{shell::Handle(d.host), d.data.path() / "file" / "data"}));
  EXPECT_EQ(d.text("remember_window_ground", R"({"hex":"#000"})"), "<failure: Not a directory>");
}

TEST(InterfaceZoom, IsClampedHeldAndReported) {
  Desk d;
  EXPECT_EQ(d.text_with_loop("zoom_report"), R"({"wanted":1.0,"actual":1.0})");
  // The factor is held between 0.2 and 5.0: 0.1 is raised to 0.2, 7 is lowered to 5.0, 1.25 passes
  // unchanged, and 0.2 itself is allowed.
  const std::pair<std::string_view, double> cases[] = {{"0.1", 0.2}, {"7", 5.0}, {"1.25", 1.25}, {"0.2", 0.2}};
  for (auto [factor, want] : cases) {
    EXPECT_EQ(d.text("set_interface_zoom", fmt::format(R"({{"factor":{}}})", factor)), "null") << factor;
    EXPECT_EQ(zoom::WANTED.load(), want);
    // No posted task is run between the call and this check, so the web view has its new zoom by
    // the time the command replies.
    EXPECT_EQ(d.host->windows["main"].zoom, want);
  }
  EXPECT_EQ(d.text("set_interface_zoom", R"({"factor":7})"), "null");
  EXPECT_EQ(d.text_with_loop("zoom_report"), R"({"wanted":5.0,"actual":5.0})");

  // A main loop that never answers: the report gives up after its wait.
  const auto start = std::chrono::steady_clock::now();
  // Plain text() leaves the loop standing still. The wanted factor is still reported, as it needs
  // no answer from the window, while the actual one becomes null.
  EXPECT_EQ(d.text("zoom_report"), R"({"wanted":5.0,"actual":null})");
  // Only the lower bound is checked, so a slow machine cannot make this fail.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kZoomReportWait);

  EXPECT_EQ(d.text("set_interface_zoom", "{}"),
            "<failure: invalid args `factor` for command `set_interface_zoom`: command set_interface_zoom missing "
            "required key factor>");
  // A refusal by the web view reaches the caller as the command's own failure, in the host's
  // words.
  d.host->windows["main"].zoom_fails = true;
  EXPECT_EQ(d.text("set_interface_zoom", R"({"factor":2})"), "<failure: the web view said no>");
}

TEST(InterfaceZoom, WithoutAWindowNothingIsSetAndNothingAnswers) {
  Desk d(false);
  EXPECT_EQ(d.text("set_interface_zoom", R"({"factor":2})"), "<failure: current webview is not a WebviewWindow>");
  // The wanted factor is still the one the constructor set: a call that finds no window must not
  // leave its 2 behind for a later window to take up.
  EXPECT_EQ(zoom::WANTED.load(), 1.0);
  EXPECT_EQ(d.text("zoom_report"), R"({"wanted":1.0,"actual":null})");
}

TEST(InterfaceZoom, TheHoldKeepsTheWantedFactorOrSaysWhyItCannot) {
  testing::FakeHost host;
  host.windows["main"] = {};
  host.windows["main"].zoom = 3.0;
  // The host lives on the stack, so the shared pointer gets a deleter that does nothing. The host
  // is declared before the handle and therefore outlives it.
  shell::Handle app(std::shared_ptr<testing::FakeHost>(&host, [](auto*) {}));
  zoom::WANTED.store(1.5);
  // Holding does two things: it puts the wanted factor on the window at once (3.0 becomes 1.5),
  // and it leaves a callback with the window that supplies the factor later.
  zoom::hold(app, "main");
  EXPECT_EQ(host.windows["main"].zoom, 1.5);
  ASSERT_TRUE(host.windows["main"].held);
  zoom::WANTED.store(2.0);
  // The callback reads the wanted factor when it is called. A copy taken by hold() would still
  // answer 1.5 here.
  EXPECT_EQ(host.windows["main"].held(), 2.0);

  lx_core::log::ScopedCapture capture;
  // There is no window named "side". hold() returns nothing to check, so the single warning in the
  // log is the only sign of the failure.
  zoom::hold(app, "side");
  const auto entries = capture->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, lx_core::log::Level::Warn);
  EXPECT_EQ(entries[0].target, "quillmere_lib::zoom");
  EXPECT_EQ(entries[0].message, "could not hold the zoom on window 'side': no web view to hold");
  // This test has no Desk to reset the shared factor, so it puts back 1.0 itself.
  zoom::WANTED.store(1.0);
}

TEST(DesktopCommands, AnswerFixedValuesAndStillCheckTheirArguments) {
  Desk d;
  EXPECT_EQ(d.text("input_hardware"), R"({"keyboard":true,"mouse":true})");
  EXPECT_EQ(d.text("photo_access"), R"("files")");
  EXPECT_EQ(d.text("open_app_settings"), "null");
  EXPECT_EQ(d.text("open_all_files_settings"), "null");
  EXPECT_EQ(d.text("set_system_bars_hidden", R"({"hidden":true})"), "null");
  // The argument has no effect on the fixed answer, yet leaving it out is still refused, so a
  // mistake in the page's call does not go unnoticed.
  EXPECT_EQ(d.text("set_system_bars_hidden", "{}"),
            "<failure: invalid args `hidden` for command `set_system_bars_hidden`: command set_system_bars_hidden "
            "missing required key hidden>");
  EXPECT_EQ(d.text("interface_painted"), "null");
  EXPECT_TRUE(d.host->windows["main"].visible);
}

TEST(OpenerEnvironment, DropsTheAppImagesOwnFoldersOnly) {
  // Values are treated as lists split at ":", and parts inside the mount folder are taken out. A
  // variable left with no parts disappears (XDG_DATA_DIRS, ONLY_ROOT). Empty parts go only from a
  // value that is being changed: EMPTY_PARTS shrinks to "/c", while PATH keeps its "::". The match
  // ends at a folder boundary, so /tmp/.mount_xy stays, and a value that is not valid UTF-8 is
  // passed on whole.
  const std::vector<std::string> env = {
      "LD_LIBRARY_PATH=/tmp/.mount_x/usr/lib:/usr/lib",
      "XDG_DATA_DIRS=/tmp/.mount_x/usr/share",
      "PATH=/usr/local/bin::/usr/bin",
      "ONLY_ROOT=/tmp/.mount_x",
      "NEIGHBOUR=/tmp/.mount_xy/lib:/opt",
      "EMPTY_PARTS=/tmp/.mount_x/a::/c:",
      "HOME=/root",
      "BYTES=/tmp/.mount_x/\xff:/usr",
  };
  const std::vector<std::string> cleaned = {
      "LD_LIBRARY_PATH=/usr/lib",          "PATH=/usr/local/bin::/usr/bin",  "NEIGHBOUR=/tmp/.mount_xy/lib:/opt",
      "EMPTY_PARTS=/c",                    "HOME=/root",                     "BYTES=/tmp/.mount_x/\xff:/usr",
  };
  EXPECT_EQ(opener_environment(env, "/tmp/.mount_x/"), cleaned);
  EXPECT_EQ(opener_environment(env, "/tmp/.mount_x"), cleaned);
  // No AppImage, or a directory that names nothing once "/" is taken off.
  EXPECT_EQ(opener_environment(env, std::nullopt), env);
  // Taken as a prefix, "/" would match every absolute path and strip PATH and HOME, so it has to
  // count as no AppImage folder.
  EXPECT_EQ(opener_environment(env, "/"), env);
  EXPECT_EQ(opener_environment(env, ""), env);
}

// A fake "xdg-open" first on PATH that writes each call's arguments and
// environment into a file of its own.
class FakeOpener {
 public:
  FakeOpener() {
    // The script writes under a "tmp." name and then renames the file within the same folder, so a
    // reader looking for "call." files never meets a half-written one. The shell's process id in
    // the name keeps separate calls apart. Arguments come first, each marked "arg:", then the
    // environment.
    testing::put_file(bin_.path() / "xdg-open",
                      "#!/bin/sh\n"
                      "d=$(dirname \"$0\")\n"
                      "{ for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done; env; } > \"$d/tmp.$$\"\n"
                      "mv \"$d/tmp.$$\" \"$d/call.$$\"\n");
    fs::permissions(bin_.path() / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Copied into a string before PATH is changed, because the pointer from getenv may not survive
    // the setenv that follows.
    old_path_ = path ? path : "";
    ::setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

  // The recorded calls, waiting up to five seconds for `count` of them.
  std::vector<std::string> calls(std::size_t count) {
    std::vector<std::string> out;
    for (int i = 0; i < 500; ++i) {
      // Each pass lists the folder afresh, so the results of the last pass are dropped first;
      // otherwise a call would be counted once per pass.
      out.clear();
      for (const auto& e : fs::directory_iterator(bin_.path()))
        if (e.path().filename().string().starts_with("call.")) out.push_back(lx_core::files::read_file(e.path()).value_or(""));
      // Stops as soon as there are enough, so a later extra call may not be in the result. After
      // 500 passes of 10 ms the result may be shorter than `count`, and callers must check its
      // size. The order is that of the directory listing, not of the calls.
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
  void forget() {
    for (const auto& e : fs::directory_iterator(bin_.path()))
      if (e.path().filename().string().starts_with("call.")) fs::remove(e.path());
  }

 private:
  testing::TempDir bin_;
  std::string old_path_;
};

// The length is given because the bytes contain zeros: built from the literal alone, the string
// would end after the first four bytes.
std::string jpeg_bytes() { return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20); }

TEST(OpenPath, OpensFoldersAndPicturesAndTheFolderOfAnythingElse) {
  Desk d;
  FakeOpener opener;
  testing::TempDir t;
  const fs::path shoot = t.path() / "shoot";
  testing::put_file(shoot / "a.jpg", jpeg_bytes());
  testing::put_file(shoot / "run.sh", "#!/bin/sh\necho hello\n");
  testing::put_file(shoot / "launch.desktop", "[Desktop Entry]\nType=Application\nExec=/bin/true\nName=x\n");
  testing::put_file(shoot / "tool", "#!/bin/sh\necho hello\n");
  fs::permissions(shoot / "tool", fs::perms::owner_all);
  // A real picture by name and content, but with the execute bit set: that bit alone is enough for
  // its folder to be opened in its place.
  testing::put_file(shoot / "picture-program.jpg", jpeg_bytes());
  fs::permissions(shoot / "picture-program.jpg", fs::perms::owner_exec, fs::perm_options::add);

  // Each pair is the path asked for and the path the opener must receive. Scripts, desktop entries
  // and executables give their folder, so that asking to open them never runs them.
  const std::pair<fs::path, fs::path> cases[] = {
      {shoot, shoot},
      {shoot / "a.jpg", shoot / "a.jpg"},
      {shoot / "run.sh", shoot},
      {shoot / "launch.desktop", shoot},
      {shoot / "tool", shoot},
      {shoot / "picture-program.jpg", shoot},
  };
  for (const auto& [path, opened] : cases) {
    // Clears the record of the previous case, so that the count of one below belongs to this path
    // alone.
    opener.forget();
    EXPECT_EQ(d.text("open_path", fmt::format(R"({{"path":{}}})", as_json(path.string()))), "null") << path;
    const auto calls = opener.calls(1);
    ASSERT_EQ(calls.size(), 1u) << path;
    // The first line must be the expected path, and no second "arg:" line may follow: the opener
    // gets exactly one argument.
    EXPECT_TRUE(calls[0].starts_with("arg:" + opened.string() + "\n") && calls[0].find("\narg:") == std::string::npos)
        << path << ": " << calls[0];
  }
}

TEST(OpenPath, StartsNothingForARelativeDeletedOrSpecialPath) {
  Desk d;
  FakeOpener opener;
  testing::TempDir t;
  testing::put_file(t.path() / "gone.jpg", jpeg_bytes());
  fs::remove(t.path() / "gone.jpg");
  // A pipe exists and has a full path, so it passes the checks that stop the other cases and is
  // refused for its type.
  ASSERT_EQ(::mkfifo((t.path() / "pipe").c_str(), 0600), 0);
  const std::string gone = (t.path() / "gone.jpg").string(), pipe = (t.path() / "pipe").string();
  const std::pair<std::string, std::string> cases[] = {
      {"shoot/a.jpg",
       "<failure: \"shoot/a.jpg\" is not a full file or folder path; choose the file or folder again>"},
      {"", "<failure: no file or folder chosen>"},
      {gone, "<failure: " + gone + " is not there any more>"},
      {pipe, "<failure: could not open " + pipe + ": it is neither a file nor a folder>"},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(d.text("open_path", fmt::format(R"({{"path":{}}})", as_json(path))), want);
  // One real call after them: it is the only one the opener ever saw.
  EXPECT_EQ(d.text("open_path", fmt::format(R"({{"path":{}}})", as_json(t.path().string()))), "null");
  EXPECT_EQ(opener.calls(1).size(), 1u);
  // A wrongly started opener could still be on its way to writing its file, so a first count of
  // one proves little. The pause gives such a call time to appear before the second count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(opener.calls(1).size(), 1u);
}

TEST(OpenPath, UnderAnAppImageTheOpenerGetsTheHostsPaths) {
  Desk d;
  FakeOpener opener;
  testing::TempDir t;
  ::setenv("APPDIR", "/tmp/.mount_x/", 1);
  ::setenv("LD_LIBRARY_PATH", "/tmp/.mount_x/usr/lib:/usr/lib", 1);
  ::setenv("QUILLMERE_TEST_ONLY_INSIDE", "/tmp/.mount_x/usr/share", 1);
  // The three variables are set only around this call and removed before the checks, so a failing
  // ASSERT cannot leave them to later tests.
  EXPECT_EQ(d.text("open_path", fmt::format(R"({{"path":{}}})", as_json(t.path().string()))), "null");
  ::unsetenv("APPDIR");
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("QUILLMERE_TEST_ONLY_INSIDE");
  const auto calls = opener.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The line breaks on both sides make this match the whole variable: the part under the mount
  // folder is gone and the host's /usr/lib is all that is left.
  EXPECT_NE(calls[0].find("\nLD_LIBRARY_PATH=/usr/lib\n"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[0].find("QUILLMERE_TEST_ONLY_INSIDE"), std::string::npos) << calls[0];
  // APPDIR itself names only the AppImage's folder: the opener does not think it runs inside one.
  EXPECT_EQ(calls[0].find("APPDIR="), std::string::npos) << calls[0];
  // The program's own environment is not changed.
  EXPECT_EQ(std::getenv("QUILLMERE_TEST_ONLY_INSIDE"), nullptr);
}

// ---- diagnostics ----

// Records pushed into the developer log under a target of this test's own,
// and the log read back through the command.
struct Ring {
  Desk d;
  // The log is shared by the whole process, so read() uses this target to pick out the test's own
  // records.
  static constexpr std::string_view kTarget = "quillmere_lib::tests::devlog";

  std::uint64_t push(int n) {
    for (int i = 0; i < n; ++i) devlog::push("info", kTarget, fmt::format("record {}", i));
    // NEXT is the number the coming record will get, so one less is the last number given out.
    // push(0) therefore adds nothing and simply returns the current position.
    return devlog::NEXT.load() - 1;
  }
  // The seq numbers of this test's records in the reply to dev_log.
  std::vector<std::uint64_t> read(std::uint64_t after) {
    Reply r = testing::call_command(d.dispatcher, "dev_log", fmt::format(R"({{"after":{}}})", after));
    EXPECT_TRUE(r);
    std::vector<std::uint64_t> out;
    if (!r) return out;
    for (const json::Value& rec : *std::get<json::Value>(*r).if_array()) {
      if (*rec.find("target")->if_string() != kTarget) continue;
      // Parsed from the number's own text, so a large sequence number does not lose digits by
      // passing through a double.
      out.push_back(std::stoull(rec.find("seq")->if_number()->lexeme));
    }
    return out;
  }
};

TEST(DevLogCommand, AnswersWhatIsNewAcrossAClearAndPastTheRing) {
  Ring ring;
  const std::uint64_t before = ring.push(0);
  const std::uint64_t last = ring.push(3);
  // `after` is exclusive. If `before` is 10, the three records are 11, 12 and 13, and asking after
  // 10 returns all of them, while asking after 13 returns none. The sums rely on no other code
  // logging between the pushes.
  EXPECT_EQ(ring.read(before), (std::vector<std::uint64_t>{last - 2, last - 1, last}));
  EXPECT_TRUE(ring.read(last).empty());

  EXPECT_EQ(ring.d.text("dev_log_clear"), "null");
  EXPECT_TRUE(ring.read(0).empty());
  const std::uint64_t next = ring.push(2);
  EXPECT_EQ(ring.read(0), (std::vector<std::uint64_t>{next - 1, next}));  // numbered on from before the clear

  // 650 records since the page's last call: the reply starts at the oldest kept.
  const std::uint64_t newest = ring.push(650);
  const std::vector<std::uint64_t> got = ring.read(next);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), newest);
  // The oldest records have been pushed out, so the reply covers the last kCapacity numbers
  // without a gap. This needs kCapacity to be no more than the 650 records pushed; with a larger
  // one, the reply would start at the first of the 650.
  EXPECT_EQ(got.front(), newest - devlog::kCapacity + 1);
  EXPECT_EQ(got.size(), devlog::kCapacity);

  // A missing or unreadable "after" is the dispatcher's fault text.
  EXPECT_EQ(ring.d.text("dev_log", "{}"),
            "<failure: invalid args `after` for command `dev_log`: command dev_log missing required key after>");
  EXPECT_EQ(ring.d.text("dev_log", R"({"after":"12"})"),
            "<failure: invalid args `after` for command `dev_log`: invalid type: string \"12\", expected u64>");
}

TEST(SystemReport, AnswersTheFindingsWithNullForAMissingHint) {
  Desk d;
  preflight::record({"test-finding", preflight::Severity::Info, "found in a test", std::nullopt});
  Reply r = testing::call_command(d.dispatcher, "system_report", "{}");
  ASSERT_TRUE(r);
  const json::Value::Array& list = *std::get<json::Value>(*r).if_array();
  ASSERT_FALSE(list.empty());
  // Findings are kept for the whole process and others may come before this one, so only the last
  // is compared. The hint key must be there with null rather than be left out.
  EXPECT_EQ(json_text(list.back()), R"({"id":"test-finding","severity":"info","what":"found in a test","hint":null})");
}

TEST(AboutInfo, NamesTheProgramItsVersionAndPlatform) {
  Desk d;
  EXPECT_EQ(d.text("about_info"),
            fmt::format(R"({{"name":"Quillmere","version":"{}","platform":"linux","arch":"x86_64"}})", kVersion));
}

TEST(CancelJob, StopsARunningJobAndIgnoresEndedOnes) {
  testing::CommandsFixture f;
  ASSERT_TRUE(f.state);
  // Subscribed before the job is started, so that none of its events can be missed.
  auto events = f.state->jobs().subscribe();
  std::promise<void> started;
  const std::uint64_t id = f.state->jobs().spawn_blocking("test", [&](lx_core::jobs::JobCtx& ctx) -> lx_core::Result<void> {
    // Tells the test that the body is running. Without this the cancel could arrive while the job
    // is still queued, and the test would not cover stopping a running one.
    started.set_value();
    while (!ctx.is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The body has to notice the cancel itself and return this error, which is what makes the job
    // end as Cancelled.
    return std::unexpected(lx_core::Error::cancelled());
  });
  started.get_future().wait();
  EXPECT_EQ(f.text("cancel_job", fmt::format(R"({{"jobId":{}}})", id)), "null");
  using lx_core::jobs::JobPhase;
  std::optional<JobPhase> phase;
  // Skips events of other jobs and the Started and Progress phases, and stops at the first phase
  // that ends this job. Waiting for the end also matters because the job's body refers to the
  // local `started`.
  while (!phase) {
    auto e = events.recv();
    if (e && e->id == id && e->phase != JobPhase::Started && e->phase != JobPhase::Progress) phase = e->phase;
  }
  EXPECT_EQ(phase, JobPhase::Cancelled);
  // Ended, unknown: nothing to do.
  EXPECT_EQ(f.text("cancel_job", fmt::format(R"({{"jobId":{}}})", id)), "null");
  EXPECT_EQ(f.text("cancel_job", R"({"jobId":987654})"), "null");
  EXPECT_EQ(f.text("cancel_job", "{}"),
            "<failure: invalid args `jobId` for command `cancel_job`: command cancel_job missing required key jobId>");
  EXPECT_EQ(f.text("cancel_job", R"({"jobId":"7"})"),
            "<failure: invalid args `jobId` for command `cancel_job`: invalid type: string \"7\", expected u64>");
}

}  // namespace
}  // namespace quillmere_lib::commands
