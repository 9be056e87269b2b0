/*
 * Drives model and add-on downloads against a local HTTPS server and checks what ends up on disk,
 * in the log and in the progress reports. A body is written to a partial file beside the
 * destination and takes its final name only when it is complete and its digest matches. The job
 * tests build on this by fetching a manifest's missing models one after another, and the add-on
 * tests add throttled progress and a step that switches the add-on on. Each test registers its
 * routes before it downloads, then uses the server's request counts to prove what was not fetched.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lx_ml/testing/temp_folder.hpp"

#include "lx_core/json.hpp"
#include "lx_core/log.hpp"
#include "lx_ml/addons.hpp"
#include "lx_ml/models.hpp"
#include "lx_ml/testing/https_server.hpp"

namespace lx_ml::models {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::pattern_bytes;
using testing::pattern_sha256;
using testing::Reply;

using Folder = testing::TempFolder;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch rather than an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  // With the error code, a folder that does not exist gives an empty list instead of throwing.
  // Tests rely on this when a refused download may not have created the folder.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting makes the list comparable with a fixed one.
  std::sort(names.begin(), names.end());
  return names;
}

Reply generated(std::uint64_t size) {
  // The body is the server's own pattern of this many bytes, the one pattern_bytes and
  // pattern_sha256 describe for the same size. Tests can thus state the expected content and
  // digest from the size alone.
  Reply r;
  r.generated = size;
  return r;
}

std::string upper(std::string s) {
  // The parameter is unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

struct Calls {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> list;
  Progress progress() {
    // The callback holds a pointer to this object, so the object must stay in place and outlive
    // the download. The list is read only after the download has returned.
    return [this](std::uint64_t done, std::uint64_t total) { list.emplace_back(done, total); };
  }
};

struct Fixture : ::testing::Test {
  HttpsServer server;
  Folder home;
  // Initialised from home, so it must stay declared after it. The folder is not created here: a
  // download has to make it, and tests that put files in it first create it themselves.
  fs::path folder = home.path() / "models";

  DownloadOptions options() const {
    DownloadOptions o;
    o.net = server.options();
    // One second instead of a longer wait, so that the stalled body further down fails quickly
    // with "too slow".
    o.net.low_speed_time = std::chrono::seconds(1);
    return o;
  }
  // The digest and size are what the entry claims, independent of what the server sends, so a test
  // can make them disagree. Addresses are tried in the order of paths.
  ModelEntry entry(std::vector<std::string> paths, std::string sha256, std::uint64_t size,
                   std::string file = "face.onnx") const {
    ModelEntry e{"face-model", std::move(file), {}, std::move(sha256), size};
    for (const auto& p : paths) e.urls.push_back(server.url(p));
    return e;
  }
};

using DownloadOne = Fixture;

TEST_F(DownloadOne, FirstAddressFailsTheSecondServesOneWarning) {
  constexpr std::uint64_t kSize = 150000;
  // Only the second address has a route, so the first answers 404. The body of 150000 bytes is two
  // full pieces of 65536 and a last one of 18928, hence three progress calls.
  server.route("/good/face.onnx", generated(kSize));
  lx_core::log::ScopedCapture capture;
  Calls calls;
  auto got = download_one(entry({"/gone/face.onnx", "/good/face.onnx"}, pattern_sha256(kSize), kSize), folder,
                          calls.progress(), options());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, folder / "face.onnx");
  EXPECT_EQ(read(*got), pattern_bytes(kSize));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"face.onnx"});
  // Deterministic progress: after every 64 KiB piece.
  EXPECT_EQ(calls.list, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                            {65536, kSize}, {131072, kSize}, {kSize, kSize}}));
  std::vector<std::string> warnings;
  // Filtered by level and target, so unrelated log lines do not disturb the count: one failed
  // address must give exactly one warning, even though the download as a whole succeeds.
  for (const auto& e : capture->entries())
    if (e.level == lx_core::log::Level::Warn && e.target == "lx_ml::models") warnings.push_back(e.message);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "download of face-model from " + server.url("/gone/face.onnx") +
                             " failed: model download failed: HTTP status 404 for " + server.url("/gone/face.onnx"));
}

TEST_F(DownloadOne, DigestsAreComparedIgnoringCaseAndAMismatchLeavesNothing) {
  server.route("/f", generated(5000));
  struct Case {
    std::string sha256;
    bool accepted;
  };
  // The last digest is well formed but belongs to a body one byte shorter. It passes the format
  // check, so the refusal must come from comparing it with the downloaded bytes.
  const Case cases[] = {
      {pattern_sha256(5000), true},
      {upper(pattern_sha256(5000)), true},
      {"", true},  // no digest: not checked (the transport is verified HTTPS all the same)
      {pattern_sha256(4999), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha256);
    // Without this the file from the previous case would be returned as it stands, and the next
    // digest would not be compared at all.
    fs::remove_all(folder);
    auto got = download_one(entry({"/f"}, c.sha256, 5000), folder, {}, options());
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"face.onnx"});
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), Error::Kind::Checksum);
      EXPECT_EQ(got.error().to_string(), "checksum mismatch for face-model");
      EXPECT_TRUE(names_in(folder).empty()) << "no partial file, no model";
    }
  }
}

TEST_F(DownloadOne, WithoutAnAnnouncedLengthTheTotalIsTheEntrysSize) {
  Reply r = generated(100000);
  // A chunked reply carries no length, so the total has to come from the entry. The entry says
  // 70000 while 100000 bytes arrive: done may therefore exceed total, and progress consumers must
  // cope with that.
  r.chunked = true;
  server.route("/f", r);
  Calls calls;
  auto got = download_one(entry({"/f"}, "", 70000), folder, calls.progress(), options());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(calls.list, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{65536, 70000}, {100000, 70000}}));
}

TEST_F(DownloadOne, AnExistingDestinationIsAnsweredWithoutARequest) {
  fs::create_directories(folder);
  // Neither the size nor the digest fits the entry, yet the file is accepted: a file already in
  // place is not checked, which lets a user supply a model by hand.
  std::ofstream(folder / "face.onnx") << "placed by hand";
  auto got = download_one(entry({"/f"}, pattern_sha256(10), 10), folder, {}, options());
  ASSERT_TRUE(got);
  EXPECT_EQ(read(*got), "placed by hand");
  EXPECT_TRUE(server.received().empty());
}

TEST_F(DownloadOne, RefusedBeforeAnyRequest) {
  struct Case {
    ModelEntry entry;
    std::string text;
  };
  // No route exists for /f, so a request would end in an HTTP 404 text. The exact texts below and
  // the empty request list both show that the entry is judged first.
  const Case cases[] = {
      {entry({"/f"}, "abc123", 10), "model download failed: face-model has the digest \"abc123\", which is not 64 "
                                    "hexadecimal characters"},
      {entry({"/f"}, "", 10, "../escape.onnx"),
       "model download failed: face-model names the file \"../escape.onnx\", which is not a plain file name"},
      {entry({"/f"}, "", 10, ".."), "model download failed: face-model names the file \"..\", which is not a plain "
                                    "file name"},
      {entry({}, "", 10), "model download failed: face-model has no download url; generate it with the tools/ "
                          "scripts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = download_one(c.entry, folder, {}, options());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.text);
  }
  EXPECT_TRUE(server.received().empty());
  // The folder is home/models, so "../escape.onnx" would land directly in home, and its partial
  // file beside it. Both places are checked.
  EXPECT_FALSE(fs::exists(home.path() / "escape.onnx"));
  EXPECT_FALSE(fs::exists(home.path() / "escape.part"));
}

TEST_F(DownloadOne, TransportFailuresKeepThePartialFileForTheNextAttempt) {
  Reply to_http;
  to_http.status = 302;
  to_http.location = "http://127.0.0.1:" + std::to_string(server.port()) + "/f";
  server.route("/to-http", to_http);
  Reply stall = generated(150000);
  // The reply stops after 70000 of its 150000 bytes with the connection still open, so only the
  // low-speed limit can end the attempt.
  stall.stall_after = 70000;
  server.route("/stall", stall);
  Reply endless;
  endless.endless = true;
  server.route("/endless", endless);

  struct Case {
    const char* path;
    const char* text;
  };
  // The entry declares 100000 bytes, and the endless body is cut off at twice that, 200000. A body
  // may thus be somewhat larger than declared, but cannot fill the disk.
  const Case cases[] = {
      {"/to-http", "model download failed: "},
      {"/stall", "too slow"},
      {"/endless", "model download failed: the body is longer than 200000 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case starts without a partial file, so none of them can build on what the one before
    // left behind.
    fs::remove_all(folder);
    auto got = download_one(entry({c.path}, "", 100000), folder, {}, options());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Download);
    EXPECT_NE(got.error().to_string().find(c.text), std::string::npos) << got.error().to_string();
    EXPECT_FALSE(fs::exists(folder / "face.onnx"));
  }
  EXPECT_EQ(server.requests("/f"), 0u) << "no plain-HTTP request";
  // The folder is emptied before each case, so this looks at what the last one, the endless body,
  // left. Unlike a checksum mismatch or a cancel, a transport failure does not delete the partial
  // file.
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"face.part"}) << "cut off, never renamed";
}

TEST_F(DownloadOne, AFailedWriteEndsTheAttemptWithThePartialFilesPath) {
  server.route("/f", generated(20 * 65536));
  fs::create_directories(folder);
  // Every write to the partial file fails as on a full disk.
  fs::create_symlink("/dev/full", folder / "face.part");
  auto got = download_one(entry({"/f"}, "", 20 * 65536), folder, {}, options());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "io error on " + (folder / "face.part").string() + ": No space left on device");
  EXPECT_FALSE(fs::exists(folder / "face.onnx"));
}

TEST_F(DownloadOne, CancelMidBodyRemovesThePartialFileAndTriesNoOtherAddress) {
  server.route("/f", generated(40 * 65536));
  server.route("/g", generated(40 * 65536));
  // Atomic because the progress callback stores it on one thread while the cancel check may read
  // it on another.
  std::atomic<std::uint64_t> seen = 0;  // written on the writer's thread
  DownloadOptions o = options();
  // Turns true after three of forty pieces, 196608 bytes, leaving plenty of body for the cancel to
  // take effect before the end.
  o.cancelled = [&] { return seen >= 3 * 65536; };
  auto got = download_one(entry({"/f", "/g"}, "", 40 * 65536), folder,
                          [&](std::uint64_t done, std::uint64_t) { seen = done; }, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "cancelled");
  EXPECT_GE(seen, 3u * 65536);
  EXPECT_LT(seen, 40u * 65536);
  EXPECT_TRUE(names_in(folder).empty());
  // /g has a working route, so zero requests means the cancel ended the whole download and was not
  // treated as a failed address.
  EXPECT_EQ(server.requests("/g"), 0u);
}

TEST_F(DownloadOne, TwoDownloadsOfOneFileMakeOneRequest) {
  Reply slow = generated(300000);
  server.route("/f", slow);
  const ModelEntry e = entry({"/f"}, pattern_sha256(300000), 300000);
  // Holds both threads at the same point so that their downloads overlap as far as possible.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto run = [&] {
    start.wait();
    return download_one(e, folder, {}, options());
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  go.set_value();
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error().to_string();
  ASSERT_TRUE(rb) << rb.error().to_string();
  // Holds for any timing: the download that comes second must find the finished file and return it
  // instead of fetching again. Both calls succeed.
  EXPECT_EQ(server.requests("/f"), 1u);
  EXPECT_EQ(read(folder / "face.onnx"), pattern_bytes(300000));
}

TEST(PartialPath, ExtensionReplacedByPart) {
  // Only the last extension is replaced, and a name without one has .part appended.
  EXPECT_EQ(partial_path("/m/face_landmarks.onnx"), fs::path("/m/face_landmarks.part"));
  EXPECT_EQ(partial_path("/m/upscaler-nerve-fidelity-1.onnx"), fs::path("/m/upscaler-nerve-fidelity-1.part"));
  EXPECT_EQ(partial_path("/m/vocab"), fs::path("/m/vocab.part"));
}

// ------------------------------------------------------------ jobs

struct JobRun {
  // Members are initialised in this order: the receiver and the context are made from the sender,
  // and the context also takes the token. Subscribing before any job runs means its first event is
  // not missed.
  lx_core::jobs::EventSender sender = lx_core::jobs::make_channel();
  lx_core::jobs::EventReceiver events = sender.subscribe();
  lx_core::jobs::CancellationToken token;
  lx_core::jobs::JobCtx ctx{7, "model-download", token, sender};

  std::vector<lx_core::jobs::JobEvent> drain() {
    std::vector<lx_core::jobs::JobEvent> out;
    // The outer value is empty once nothing is waiting, which ends the loop without blocking. An
    // inner one without an event is skipped.
    while (auto e = events.try_recv()) {
      if (*e) out.push_back(**e);
    }
    return out;
  }
};

using ModelDownloadJob = Fixture;

TEST_F(ModelDownloadJob, FetchesWhatIsMissingAndReportsEveryPiece) {
  const fs::path builtin = home.path() / "builtin";
  fs::create_directories(builtin);
  std::ofstream(builtin / "bundled.onnx") << "shipped";
  server.route("/bundled.onnx", generated(10));
  server.route("/wanted.onnx", generated(70000));
  Manifest m;
  // One model for each situation: present in the built-in folder, missing without an address, and
  // missing with one. Only the last is fetched; the model without an address is passed over and
  // does not fail the job.
  m.models = {
      {"bundled", "bundled.onnx", {server.url("/bundled.onnx")}, "", 10},
      {"by-hand", "by-hand.onnx", {}, "", 5},
      {"wanted", "wanted.onnx", {server.url("/wanted.onnx")}, pattern_sha256(70000), 70000},
  };
  const ModelRoots roots(builtin, folder);
  JobRun job;
  std::vector<std::string> sent;
  auto r = run_model_download(m, roots, options().net, job.ctx,
                              [&](std::string_view event, const lx_core::json::Value& payload) {
                                sent.push_back(std::string(event) + " " + lx_core::json::to_text(payload).value());
                              });
  ASSERT_TRUE(r) << r.error().to_string();
  // Whole JSON texts are compared, so the order of the keys counts too. The 70000 bytes arrive as
  // one piece of 65536 and a rest of 4464.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(models:download_progress {"done":65536,"model":"wanted","total":70000})",
                      R"(models:download_progress {"done":70000,"model":"wanted","total":70000})",
                  }));
  EXPECT_EQ(server.requests("/bundled.onnx"), 0u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"wanted.onnx"});
  EXPECT_TRUE(job.drain().empty()) << "no job progress of its own";
}

TEST_F(ModelDownloadJob, StopsAtTheFirstFailureWithItsText) {
  server.route("/a.onnx", generated(100));
  server.route("/c.onnx", generated(100));
  Manifest m;
  m.models = {
      {"a", "a.onnx", {server.url("/a.onnx")}, pattern_sha256(100), 100},
      {"b", "b.onnx", {server.url("/a.onnx")}, pattern_sha256(99), 100},
      {"c", "c.onnx", {server.url("/c.onnx")}, "", 100},
  };
  JobRun job;
  auto r = run_model_download(m, ModelRoots(std::nullopt, folder), options().net, job.ctx, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "checksum mismatch for b");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"a.onnx"});
  EXPECT_EQ(server.requests("/c.onnx"), 0u);
}

TEST_F(ModelDownloadJob, CancellingDuringTheSecondOfThreeEndsCancelledAndRemovesItsPart) {
  for (const char* p : {"/1.onnx", "/2.onnx", "/3.onnx"}) server.route(p, generated(20 * 65536));
  Manifest m;
  for (const char* n : {"1", "2", "3"})
    m.models.push_back({n, std::string(n) + ".onnx", {server.url("/" + std::string(n) + ".onnx")}, "", 20 * 65536});
  JobRun job;
  auto r = run_model_download(m, ModelRoots(std::nullopt, folder), options().net, job.ctx,
                              [&](std::string_view, const lx_core::json::Value& payload) {
                                // Cancels at the first report for model 2, when 19 of its 20
                                // pieces are still to come. Model 1 is complete by then and stays
                                // on disk.
                                if (*payload.find("model")->if_string() == "2") job.token.cancel();
                              });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"1.onnx"});
  EXPECT_EQ(server.requests("/3.onnx"), 0u);
}

// ------------------------------------------------------------ add-ons

TEST(AddonThrottle, FirstPieceThenEveryQuarterSecondAndTheLast) {
  using namespace std::chrono_literals;
  // Times are passed in, so the test needs no sleeping and can probe 249 and 250 ms exactly.
  const auto t0 = addons::ProgressThrottle::Clock::time_point{} + 10s;
  addons::ProgressThrottle throttle(t0);
  EXPECT_TRUE(throttle.should_report(1, 10, t0));
  EXPECT_FALSE(throttle.should_report(2, 10, t0 + 100ms));
  EXPECT_FALSE(throttle.should_report(3, 10, t0 + 249ms));
  EXPECT_TRUE(throttle.should_report(4, 10, t0 + 250ms));
  EXPECT_FALSE(throttle.should_report(5, 10, t0 + 260ms));
  // Only 20 ms after the last report, but done has reached the total, so the end is reported
  // regardless of the interval.
  EXPECT_TRUE(throttle.should_report(10, 10, t0 + 270ms));
  EXPECT_TRUE(throttle.should_report(12, 10, t0 + 600ms));
}

TEST(Addons, TableInOrderAndTheirEntries) {
  const auto& all = addons::all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, "clothing");
  EXPECT_EQ(all[1].id, "depth");
  EXPECT_EQ(all[2].id, "upscaler");
  // The result points into the table that was passed in, so it is valid only as long as that
  // table. Ids are matched with case.
  EXPECT_EQ(addons::find(all, "depth"), &all[1]);
  EXPECT_EQ(addons::find(all, "Depth"), nullptr);
  for (const auto& a : all) {
    EXPECT_TRUE(a.beta);
    EXPECT_TRUE(is_plain_file_name(a.file));
    EXPECT_TRUE(is_digest(a.sha256));
    const ModelEntry e = addons::entry(a);
    EXPECT_EQ(e.name, a.id);
    EXPECT_EQ(e.file, a.file);
    EXPECT_EQ(e.size_bytes, a.size_bytes);
    // An add-on without an address yields an entry with an empty list, not one holding an empty
    // string; download_one turns such an entry down with a text of its own.
    EXPECT_EQ(e.urls.size(), a.url.empty() ? 0u : 1u);
  }
  EXPECT_EQ(addons::dir("/data", all[0]), fs::path("/data/addons/clothing"));
}

TEST_F(Fixture, AddonDownloadReportsThrottledProgressAndSwitchesOn) {
  // A copy, so pointing it at the test server leaves the shared table unchanged for other tests.
  addons::Addon addon = addons::all()[1];
  addon.url = server.url("/addons/depth.onnx");
  addon.sha256 = pattern_sha256(5 * 65536);
  addon.size_bytes = 5 * 65536;
  server.route("/addons/depth.onnx", generated(5 * 65536));
  JobRun job;
  int switched = 0;
  auto r = addons::run_addon_download(addon, home.path(), options().net, job.ctx, [&]() -> lx_core::Result<void> {
    ++switched;
    EXPECT_TRUE(addons::installed(home.path(), addon)) << "switched on once the file is in place";
    return {};
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(switched, 1);
  const auto events = job.drain();
  // Five pieces are sent, but those in the middle are reported only if a quarter second has
  // passed. The first and the last are certain, so the test asks for at least two events and
  // checks both ends.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().done, 65536u);
  EXPECT_EQ(events.back().done, 5u * 65536);
  for (const auto& e : events) {
    EXPECT_EQ(e.phase, lx_core::jobs::JobPhase::Progress);
    EXPECT_EQ(e.total, 5u * 65536);
    EXPECT_EQ(e.message, "Depth");
    EXPECT_EQ(e.stage, "");
  }

  // Present already: nothing fetched, switched on all the same; a failing
  // switch ends the job with its text.
  auto again = addons::run_addon_download(addon, home.path(), options().net, job.ctx, [&]() -> lx_core::Result<void> {
    return std::unexpected(lx_core::Error::io_errno(home.path() / "addons/depth/off", EACCES));
  });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "io error on " + (home.path() / "addons/depth/off").string() +
                                           ": Permission denied");
  // Still one after the second run: the installed file was used, and the failure came from the
  // switch alone.
  EXPECT_EQ(server.requests("/addons/depth.onnx"), 1u);

  EXPECT_TRUE(addons::remove(home.path(), addon));
  EXPECT_FALSE(fs::exists(addons::dir(home.path(), addon)));
  EXPECT_TRUE(addons::remove(home.path(), addon)) << "removing what is not there succeeds";
}

}  // namespace
}  // namespace lx_ml::models
