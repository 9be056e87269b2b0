#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/log.hpp"
#include "lx_core/settings.hpp"
#include "lx_core/files.hpp"

namespace lx_core::settings {
namespace {

namespace fs = std::filesystem;
using log::Level;

constexpr std::string_view kTarget = "lx_core::settings";
constexpr const char* kSecret = "sk-ant-TEST-7f3c91d2e4";

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "settings-store-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every byte of every file under `dir`, to search for a secret.
std::string all_files(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) all += slurp(e.path());
  return all;
}

std::string all_logs(const log::Capture& cap) {
  std::string all;
  for (const auto& e : cap.entries()) all += e.message + "\n";
  return all;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Shaped like the catalogue's settings rows; the store reaches it through
// CatalogSettingsOf, as it will reach the catalogue.
class FakeCatalog {
 public:
  std::map<std::string, std::string, std::less<>> rows;
  bool failing = false;

  Result<std::optional<std::string>> get_setting(std::string_view key) const {
    if (failing) return fail(Error::database(1, "no such table: settings"));
    auto it = rows.find(key);
    if (it == rows.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Result<void> set_setting(std::string_view key, std::string_view value) {
    if (failing) return fail(Error::database(1, "no such table: settings"));
    rows[std::string(key)] = std::string(value);
    return {};
  }
};

AppSettings sample(std::uint8_t quality) {
  AppSettings s;
  s.export_quality = quality;
  s.labels = {{1, "Sky"}};
  s.export_dir = "/srv/exports";
  return s;
}

std::string settings_with_marks(std::string_view mark, std::string_view preset_marks) {
  return fmt::format(R"({{"export":{{"watermark":{}}},"export_presets":[{}]}})", mark, preset_marks);
}

// Only this test touches the process-wide store, so it holds whatever order
// the tests run in.
TEST(SettingsStore, BeforeInitDefaultsAndNoWritesThenTheFirstInitHolds) {
  TempDir dir;
  const fs::path first = dir.path / "first" / "settings.json";
  const fs::path second = dir.path / "second" / "settings.json";

  EXPECT_EQ(AppSettings::load(), AppSettings{});
  ASSERT_TRUE(AppSettings::save(sample(10)));
  EXPECT_TRUE(fs::is_empty(dir.path));
  EXPECT_EQ(AppSettings::load(), AppSettings{});

  fs::create_directories(first.parent_path());
  spit(first, R"({"export_quality":70})");
  init(first, nullptr, std::make_shared<MemoryCredentialStore>());
  EXPECT_EQ(AppSettings::load().export_quality, 70);

  init(second, nullptr, std::make_shared<MemoryCredentialStore>());
  EXPECT_EQ(AppSettings::load().export_quality, 70);
  ASSERT_TRUE(AppSettings::save(sample(33)));
  EXPECT_EQ(AppSettings::load(), sample(33));
  EXPECT_EQ(*AppSettings::from_json_text(slurp(first)), sample(33));
  EXPECT_FALSE(fs::exists(second.parent_path()));
}

TEST(SettingsStore, OldWatermarkPairIsRewrittenInMemoryOnlyAndPerRecord) {
  struct Case {
    const char* mark;
    float width, margin;
  };
  const Case cases[] = {
      {R"({"width_pct":18,"margin_pct":3})", 5.0f, 2.5f},
      {R"({"width_pct":18.0,"margin_pct":3.0,"opacity_pct":40})", 5.0f, 2.5f},
      {R"({"width_pct":18,"margin_pct":2.5})", 18.0f, 2.5f},
      {R"({"width_pct":17,"margin_pct":3})", 17.0f, 3.0f},
      {R"({})", 5.0f, 2.5f},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.path / "settings.json";
    // The preset beside the main options holds the other pair, so each is
    // seen to be judged on its own.
    const std::string text = settings_with_marks(
        c.mark, fmt::format(R"({{"name":"a","options":{{"watermark":{}}}}},{{"name":"b","options":{{"watermark":{}}}}})",
                            R"({"width_pct":18,"margin_pct":2.5})", c.mark));
    spit(path, text);
    Store store(path, nullptr, nullptr);
    const AppSettings s = store.load();
    EXPECT_EQ(s.export_options.watermark.width_pct, c.width) << c.mark;
    EXPECT_EQ(s.export_options.watermark.margin_pct, c.margin) << c.mark;
    EXPECT_EQ(s.export_presets.at(0).options.watermark.width_pct, 18.0f) << c.mark;
    EXPECT_EQ(s.export_presets.at(1).options.watermark.width_pct, c.width) << c.mark;
    EXPECT_EQ(s.export_presets.at(1).options.watermark.margin_pct, c.margin) << c.mark;
    EXPECT_EQ(slurp(path), text) << "the file itself waits for the next save";
  }
}

TEST(SettingsStore, UnusableFileIsKeptAsideThenTheLibrarysCopyOrTheDefaults) {
  const std::string carried = settings_with_marks(R"({"width_pct":18,"margin_pct":3})", "") ;
  AppSettings carried_record = *AppSettings::from_json_text(carried);
  ASSERT_EQ(carried_record.export_options.watermark.width_pct, 18.0f);
  carried_record.export_quality = 95;

  enum class Row { Valid, None, Broken, Failing };
  struct Case {
    std::optional<std::string> file;  // nullopt: no file
    Row row;
    bool carried;
  };
  const Case cases[] = {
      {std::nullopt, Row::Valid, true},
      {std::string(""), Row::Valid, true},
      {std::string(R"({"export_quality":)"), Row::Valid, true},
      {std::string("{\"export_dir\":\"caf\xE9\"}"), Row::Valid, true},  // Latin-1, not UTF-8
      {std::string(R"({"export_quality":300})"), Row::Valid, true},
      {std::string(R"({"export_quality":)"), Row::None, false},
      {std::string(R"({"export_quality":)"), Row::Broken, false},
      {std::string(R"({"export_quality":)"), Row::Failing, false},
      {std::nullopt, Row::None, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.path / "settings.json";
    if (c.file) spit(path, *c.file);
    FakeCatalog catalog;
    if (c.row == Row::Valid) catalog.rows["app_settings"] = carried;
    if (c.row == Row::Broken) catalog.rows["app_settings"] = "{nope";
    catalog.failing = c.row == Row::Failing;
    const std::string label = c.file.value_or("(no file)") + " row " + std::to_string(static_cast<int>(c.row));

    log::ScopedCapture cap;
    CatalogSettingsOf<FakeCatalog> rows(catalog);
    Store store(path, &rows, std::make_shared<MemoryCredentialStore>());

    // Carried-over settings keep their watermark as stored.
    EXPECT_EQ(store.load(), c.carried ? carried_record : AppSettings{}) << label;
    EXPECT_EQ(cap->contains(Level::Info, kTarget,
                            fmt::format("carried this library's settings over to {}", path.string())),
              c.carried)
        << label;
    if (c.carried) {
      EXPECT_EQ(*AppSettings::from_json_text(slurp(path)), carried_record) << label;
    } else {
      EXPECT_FALSE(fs::exists(path)) << label << ": defaults write no file";
    }
    // A file that was there is kept, byte for byte, beside the new one.
    const fs::path bad = dir.path / "settings.json.bad";
    EXPECT_EQ(fs::exists(bad), c.file.has_value()) << label;
    if (c.file) {
      EXPECT_EQ(slurp(bad), *c.file) << label;
      EXPECT_TRUE(cap->contains(Level::Warn, kTarget, "kept it aside as")) << label;
    }
    EXPECT_EQ(catalog.rows.count("app_settings"), c.row == Row::Valid || c.row == Row::Broken ? 1u : 0u);
  }
}

TEST(SettingsStore, KeyFoundInAnOlderFileOrRowMovesToTheCredentialStore) {
  enum class Found { File, Row };
  enum class Credentials { Accepting, Refusing, Absent };
  struct Case {
    Found found;
    Credentials credentials;
  };
  const Case cases[] = {
      {Found::File, Credentials::Accepting}, {Found::File, Credentials::Refusing}, {Found::File, Credentials::Absent},
      {Found::Row, Credentials::Accepting},  {Found::Row, Credentials::Refusing},  {Found::Row, Credentials::Absent},
  };
  const std::string older = fmt::format(R"({{"export_quality":81,"anthropic_api_key":"{}","cloud_tagging":true}})", kSecret);
  for (const Case& c : cases) {
    const std::string label = fmt::format("found in {} credentials {}", static_cast<int>(c.found),
                                          static_cast<int>(c.credentials));
    TempDir dir;
    const fs::path path = dir.path / "settings.json";
    FakeCatalog catalog;
    if (c.found == Found::File) spit(path, older);
    if (c.found == Found::Row) catalog.rows["app_settings"] = older;
    std::shared_ptr<MemoryCredentialStore> creds;
    if (c.credentials != Credentials::Absent) {
      creds = std::make_shared<MemoryCredentialStore>("an older stored key");
      creds->set_refusing(c.credentials == Credentials::Refusing);
    }

    log::ScopedCapture cap;
    CatalogSettingsOf<FakeCatalog> rows(catalog);
    Store store(path, &rows, creds);
    // The key serves this run in every case.
    const AppSettings s = store.load();
    EXPECT_EQ(s.anthropic_api_key, kSecret) << label;
    EXPECT_EQ(s.export_quality, 81) << label;
    EXPECT_TRUE(s.cloud_tagging) << label;

    const bool moved = c.credentials == Credentials::Accepting;
    if (creds) {
      creds->set_refusing(false);
      EXPECT_EQ(creds->peek(), moved ? std::optional<std::string>(kSecret) : "an older stored key") << label;
    }
    // Removed from where it was found only once the credential store has
    // it; until then it stays in the settings file (a row's key is carried
    // there), and the store says so.
    const std::string file = slurp(path);
    const std::string row = catalog.rows["app_settings"];
    EXPECT_EQ(file.find(kSecret) == std::string::npos, moved) << label;
    EXPECT_EQ(store.key_home(), moved ? KeyHome::Protected : KeyHome::SettingsFile) << label;
    EXPECT_EQ(AppSettings::from_json_text(file)->export_quality, 81) << label;
    if (moved) {
      EXPECT_EQ(file.find("anthropic_api_key"), std::string::npos) << label;
    }
    if (c.found == Found::Row) {
      EXPECT_EQ(row.find(kSecret) == std::string::npos, moved) << label;
      if (moved) {
        EXPECT_EQ(row, R"({"export_quality":81,"cloud_tagging":true})") << label;
      }
    }
    EXPECT_EQ(cap->contains(Level::Warn, kTarget, "until it can be stored there or is removed"), !moved) << label;

    // The page saves with the stand-in for the key: a key in the file stays
    // there, and is offered to the credential store again.
    if (creds) creds->set_refusing(c.credentials == Credentials::Refusing);
    AppSettings from_page = *AppSettings::from_json_text(*AppSettings::reply_body(store.load()));
    from_page.export_quality = 82;
    ASSERT_TRUE(store.save(from_page)) << label;
    EXPECT_EQ(slurp(path).find(kSecret) == std::string::npos, moved) << label << ": after a save";
    EXPECT_EQ(Store(path, nullptr, creds).load().anthropic_api_key, kSecret) << label << ": at the next start";
    if (creds && !moved) {
      creds->set_refusing(false);
      ASSERT_TRUE(store.save(from_page)) << label;
      EXPECT_EQ(creds->peek(), kSecret) << label << ": once the credential store takes it";
      EXPECT_EQ(store.key_home(), KeyHome::Protected) << label;
      EXPECT_EQ(slurp(path).find(kSecret), std::string::npos) << label << ": it leaves the file";
    }
    EXPECT_EQ(all_logs(*cap).find(kSecret), std::string::npos) << label;
  }
}

// A key the user removes leaves the file, with or without a credential
// store; a typed key no credential store takes is kept for the run, and the
// store says so.
TEST(SettingsStore, AKeyNoCredentialStoreTakesIsNeverDroppedWithoutAWord) {
  TempDir dir;
  const fs::path path = dir.path / "settings.json";
  spit(path, fmt::format(R"({{"anthropic_api_key":"{}"}})", kSecret));
  Store store(path, nullptr, nullptr);
  ASSERT_EQ(store.key_home(), KeyHome::SettingsFile);
  AppSettings removed = store.load();
  removed.anthropic_api_key.clear();
  ASSERT_TRUE(store.save(removed));
  EXPECT_EQ(store.key_home(), KeyHome::Protected);
  EXPECT_EQ(slurp(path).find(kSecret), std::string::npos);

  AppSettings typed = store.load();
  typed.anthropic_api_key = kSecret;
  ASSERT_TRUE(store.save(typed));
  EXPECT_EQ(store.key_home(), KeyHome::ThisRun);
  EXPECT_EQ(store.load().anthropic_api_key, kSecret);
  EXPECT_EQ(slurp(path).find(kSecret), std::string::npos);
  EXPECT_EQ(key_home_name(KeyHome::ThisRun), "this_run");
}

TEST(SettingsStore, KeySetThroughTheStoreReachesNoFileNoLogAndNoReply) {
  TempDir dir;
  const fs::path path = dir.path / "settings.json";
  auto creds = std::make_shared<MemoryCredentialStore>();
  log::ScopedCapture cap;
  Store store(path, nullptr, creds);

  AppSettings s = sample(90);
  s.anthropic_api_key = kSecret;
  ASSERT_TRUE(store.save(s));
  EXPECT_EQ(creds->peek(), kSecret);
  EXPECT_EQ(store.load().anthropic_api_key, kSecret);

  // The page gets the placeholder and sends it back: the key stays.
  const std::string reply = *AppSettings::reply_body(store.load());
  EXPECT_EQ(reply.find(kSecret), std::string::npos);
  AppSettings from_page = *AppSettings::from_json_text(reply);
  EXPECT_EQ(from_page.anthropic_api_key, kStoredKeyPlaceholder);
  from_page.export_quality = 91;
  ASSERT_TRUE(store.save(from_page));
  EXPECT_EQ(store.load().anthropic_api_key, kSecret);
  EXPECT_EQ(creds->peek(), kSecret);

  // Without a credential store the key is still used, never written.
  TempDir other;
  Store keyless(other.path / "settings.json", nullptr, nullptr);
  ASSERT_TRUE(keyless.save(s));
  EXPECT_EQ(keyless.load().anthropic_api_key, kSecret);
  EXPECT_TRUE(cap->contains(Level::Warn, kTarget, "will not be remembered"));

  // A fresh store reads the key back from the credential store.
  Store reopened(path, nullptr, creds);
  EXPECT_EQ(reopened.load().anthropic_api_key, kSecret);
  EXPECT_EQ(reopened.load().export_quality, 91);

  EXPECT_EQ(all_files(dir.path).find(kSecret), std::string::npos);
  EXPECT_EQ(all_files(other.path).find(kSecret), std::string::npos);
  EXPECT_EQ(all_logs(*cap).find(kSecret), std::string::npos);

  // An empty text removes the key.
  AppSettings cleared = reopened.load();
  cleared.anthropic_api_key.clear();
  ASSERT_TRUE(reopened.save(cleared));
  EXPECT_EQ(creds->peek(), std::nullopt);
  EXPECT_EQ(*AppSettings::reply_body(reopened.load()), *AppSettings::reply_body(cleared));
  EXPECT_NE(AppSettings::reply_body(cleared)->find(R"("anthropic_api_key":"")"), std::string::npos);
}

TEST(SettingsStore, ConcurrentSavesLeaveTheLastLoadOnDisk) {
  TempDir dir;
  const fs::path path = dir.path / "settings.json";
  auto creds = std::make_shared<MemoryCredentialStore>();
  Store store(path, nullptr, creds);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        AppSettings s = sample(static_cast<std::uint8_t>(t));
        s.label_seq = static_cast<std::uint32_t>(t * 1000 + i);
        s.anthropic_api_key = fmt::format("key-{}-{}", t, i);
        ASSERT_TRUE(store.save(s));
      }
    });
  }
  for (auto& th : threads) th.join();
  const AppSettings last = store.load();
  AppSettings on_disk = *AppSettings::from_json_text(slurp(path));
  EXPECT_EQ(creds->peek(), last.anthropic_api_key);
  on_disk.anthropic_api_key = last.anthropic_api_key;
  EXPECT_EQ(on_disk, last);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"settings.json"});
}

thread_local bool t_slow_disk = false;

TEST(SettingsStore, ASlowSaveIsNeverOvertakenByALaterOne) {
  TempDir dir;
  const fs::path path = dir.path / "settings.json";
  Store store(path, nullptr, nullptr);
  std::promise<void> slow_writing, later_done;
  std::shared_future<void> later_done_f = later_done.get_future().share();
  // The first save stalls in its file write until the later save is done,
  // or for a while when the later save (rightly) waits for it.
  files::testing::set_write_probe([&](files::testing::WriteStep step) {
    if (t_slow_disk && step == files::testing::WriteStep::Opened) {
      t_slow_disk = false;
      slow_writing.set_value();
      later_done_f.wait_for(std::chrono::milliseconds(300));
    }
    return 0;
  });
  std::thread slow([&] {
    t_slow_disk = true;
    EXPECT_TRUE(store.save(sample(1)));
  });
  slow_writing.get_future().wait();
  std::thread later([&] {
    EXPECT_TRUE(store.save(sample(2)));
    later_done.set_value();
  });
  slow.join();
  later.join();
  files::testing::set_write_probe(nullptr);
  EXPECT_EQ(store.load(), sample(2));
  EXPECT_EQ(*AppSettings::from_json_text(slurp(path)), sample(2));
}

TEST(SettingsStore, CrashDuringSaveLeavesThePreviousFile) {
  TempDir dir;
  const fs::path path = dir.path / "settings.json";
  Store store(path, nullptr, nullptr);
  ASSERT_TRUE(store.save(sample(60)));
  const std::string before = slurp(path);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Dies half-way through writing the new file, as a power cut would.
    files::testing::set_write_probe([](files::testing::WriteStep step) {
      if (step == files::testing::WriteStep::HalfWritten) ::raise(SIGKILL);
      return 0;
    });
    AppSettings next = sample(61);
    next.export_dir = std::string(100000, 'x');
    (void)store.save(next);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was to die mid-write";

  EXPECT_EQ(slurp(path), before);
  Store reopened(path, nullptr, nullptr);
  EXPECT_EQ(reopened.load(), sample(60));
}

TEST(SettingsStore, FailedWriteAtAnyStepKeepsThePreviousFileAndReportsIt) {
  for (auto failing : {files::testing::WriteStep::Opened, files::testing::WriteStep::HalfWritten, files::testing::WriteStep::Written,
                       files::testing::WriteStep::Synced}) {
    TempDir dir;
    const fs::path path = dir.path / "settings.json";
    Store store(path, nullptr, nullptr);
    ASSERT_TRUE(store.save(sample(60)));
    const std::string before = slurp(path);

    files::testing::set_write_probe([failing](files::testing::WriteStep step) { return step == failing ? ENOSPC : 0; });
    auto saved = store.save(sample(61));
    files::testing::set_write_probe(nullptr);

    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), fmt::format("io error on {}: No space left on device", path.string()));
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"settings.json"}) << "no temporary file is left";
    // The record was made current all the same; the next save writes it.
    EXPECT_EQ(store.load(), sample(61));
  }
}

TEST(SettingsStore, WriteCreatesMissingFoldersAndNamesWhatFailed) {
  TempDir dir;
  const fs::path deep = dir.path / "a" / "b" / "settings.json";
  ASSERT_TRUE(write(deep, sample(5)));
  EXPECT_EQ(*AppSettings::from_json_text(slurp(deep)), sample(5));

  // A folder that cannot be made: a plain file stands where it should be.
  spit(dir.path / "plain", "x");
  auto blocked = write(dir.path / "plain" / "sub" / "settings.json", sample(5));
  ASSERT_FALSE(blocked);
  ASSERT_NE(blocked.error().get_if<Error::Io>(), nullptr);
  EXPECT_EQ(blocked.error().get_if<Error::Io>()->path, dir.path / "plain" / "sub");
}

}  // namespace
}  // namespace lx_core::settings
