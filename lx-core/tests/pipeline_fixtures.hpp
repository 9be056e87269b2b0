// Shared helpers of the pipeline tests: a temporary folder, a recording job
// context, and fakes of the preview maker and the analyser that write and
// read real small JPEG files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "catalog_fixture.hpp"
#include "lx_core/catalog.hpp"
#include "lx_core/jobs.hpp"
#include "lx_core/pipeline/cache.hpp"
#include "lx_core/pipeline/pipeline.hpp"
#include "lx_core/traits/analyzer.hpp"
#include "lx_core/traits/proxy_source.hpp"

namespace lx_core::pipeline::testing {

namespace fs = std::filesystem;

// The catalogue tests' temporary folder.
using catalog::testing::TempDir;

// A baseline 8x8 colour JPEG (libjpeg, quality 50, optimised tables).
inline constexpr std::array<unsigned char, 271> kTinyJpeg = {
    0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10, 0x0e, 0x0d,
    0x0e, 0x12, 0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23, 0x25, 0x1d,
    0x28, 0x3a, 0x33, 0x3d, 0x3c, 0x39, 0x33, 0x38, 0x37, 0x40, 0x48, 0x5c, 0x4e, 0x40, 0x44, 0x57,
    0x45, 0x37, 0x38, 0x50, 0x6d, 0x51, 0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d, 0x71, 0x79,
    0x70, 0x64, 0x78, 0x5c, 0x65, 0x67, 0x63, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x11, 0x12, 0x12, 0x18,
    0x15, 0x18, 0x2f, 0x1a, 0x1a, 0x2f, 0x63, 0x42, 0x38, 0x42, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0xff, 0xc0, 0x00, 0x11,
    0x08, 0x00, 0x08, 0x00, 0x08, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff,
    0xc4, 0x00, 0x15, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xff, 0xc4, 0x00, 0x16, 0x10, 0x01, 0x01, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x43, 0xff, 0xc4,
    0x00, 0x14, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x02, 0xff, 0xc4, 0x00, 0x14, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xda, 0x00, 0x0c, 0x03, 0x01,
    0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0x9e, 0x37, 0x30, 0x0c, 0x1f, 0xff, 0xd9};

inline std::span<const std::byte> tiny_jpeg() { return std::as_bytes(std::span(kTinyJpeg)); }

inline void write_file(const fs::path& p, std::span<const std::byte> bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void write_jpeg(const fs::path& p) { write_file(p, tiny_jpeg()); }
// A stand-in RAW file: the fakes never decode it.
inline void write_raw(const fs::path& p) {
  const std::string bytes = "not really a raw file";
  write_file(p, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

inline bool is_jpeg_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> data{std::istreambuf_iterator<char>(in), {}};
  return data.size() == kTinyJpeg.size() && std::equal(data.begin(), data.end(), kTinyJpeg.begin(),
                                                       [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

// A job context whose events are kept: the job's own channel with one
// receiver, read back after the operation.
class Recorder {
 public:
  explicit Recorder(std::string kind = "ingest") : ctx_(1, std::move(kind), token_, tx_) {}

  const jobs::JobCtx& ctx() const { return ctx_; }
  const jobs::CancellationToken& token() const { return token_; }

  // Every event sent so far (and not read before).
  std::vector<jobs::JobEvent> events() {
    std::vector<jobs::JobEvent> out;
    while (auto e = rx_.try_recv()) {
      EXPECT_TRUE(e->has_value()) << "events were lost";
      if (e->has_value()) out.push_back(**e);
    }
    return out;
  }

 private:
  jobs::CancellationToken token_;
  jobs::EventSender tx_ = jobs::make_channel();
  jobs::EventReceiver rx_ = tx_.subscribe();
  jobs::JobCtx ctx_;
};

// The progress events of one stage, in the order sent.
inline std::vector<jobs::JobEvent> of_stage(const std::vector<jobs::JobEvent>& events, std::string_view stage) {
  std::vector<jobs::JobEvent> out;
  for (const auto& e : events) {
    if (e.stage == stage) out.push_back(e);
  }
  return out;
}

// Writes the three previews as real JPEG files. Photos whose files' names
// contain "broken", and the photo ids in `failing`, fail as a decoder
// would. Thread-safe (`failing` is set before a run).
class FakeProxySource final : public traits::ProxySource {
 public:
  Result<traits::ProxyOutcome> make_proxy(std::int64_t id, const std::optional<fs::path>& raw,
                                          const std::optional<fs::path>& jpeg,
                                          const fs::path& cache_dir) const override {
    const std::uint64_t call = calls_.fetch_add(1) + 1;
    {
      std::lock_guard lock(mutex_);
      ++per_photo_[id];
    }
    if (on_call) on_call(call);
    const std::string names = (raw ? raw->filename().string() : "") + (jpeg ? jpeg->filename().string() : "");
    if (names.find("broken") != std::string::npos || failing.contains(id)) return error::fail(Error::message("decoder refused"));
    for (const auto& p : {proxy_path(cache_dir, id), mid_path(cache_dir, id), thumb_path(cache_dir, id)}) {
      if (auto r = replace_file(p, tiny_jpeg()); !r) return error::fail(std::move(r.error()));
    }
    traits::ProxyOutcome o;
    o.proxy_path = proxy_path(cache_dir, id);
    o.thumb_path = thumb_path(cache_dir, id);
    o.stats = model::PhotoStats{0.01f, 0.5f, 0.99f, {0.4f, 0.5f, 0.6f}};
    o.width = 8;
    o.height = 8;
    o.orientation = 1;
    o.source_orientation = 1;
    return o;
  }

  std::uint64_t calls() const { return calls_.load(); }
  int calls_for(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = per_photo_.find(id);
    return it == per_photo_.end() ? 0 : it->second;
  }

  // Called with the running call count at the start of every call.
  std::function<void(std::uint64_t)> on_call;
  std::set<std::int64_t> failing;

 private:
  mutable std::atomic<std::uint64_t> calls_{0};
  mutable std::mutex mutex_;
  mutable std::map<std::int64_t, int> per_photo_;
};

// Analyses a preview only when it is a real JPEG file; fails for the photo
// ids listed. Faces and eye readings are set per photo id.
class FakeAnalyzer final : public traits::Analyzer {
 public:
  Result<traits::Analysis> analyze(const fs::path& image) const override {
    calls_.fetch_add(1);
    if (!is_jpeg_file(image)) return error::fail(Error::message("not an image"));
    const std::int64_t id = std::stoll(image.stem().string());
    if (failing.contains(id)) return error::fail(Error::message("model refused"));
    traits::Analysis a;
    a.embedding = {1.0f, 0.0f, 0.0f};
    a.embed_version = 1;
    a.sharpness = 0.5f;
    a.aesthetic = 0.25f;
    a.aesthetic_measured = true;
    a.eyes_version = analysis_eyes_version;
    return a;
  }
  std::uint32_t concurrency() const override { return serial ? 1 : 0; }
  std::uint32_t eyes_version() const override { return version; }
  Result<std::optional<std::vector<model::FaceRect>>> faces(const fs::path& image) const override {
    if (!detector) return std::optional<std::vector<model::FaceRect>>();
    const std::int64_t id = std::stoll(image.stem().string());
    if (failing.contains(id)) return error::fail(Error::message("cannot decode"));
    auto it = faces_of.find(id);
    return std::optional(it == faces_of.end() ? std::vector<model::FaceRect>{} : it->second);
  }

  std::uint64_t calls() const { return calls_.load(); }

  std::set<std::int64_t> failing;
  bool serial = false;
  std::uint32_t version = 1;
  std::uint32_t analysis_eyes_version = 0;
  bool detector = true;
  std::map<std::int64_t, std::vector<model::FaceRect>> faces_of;

 private:
  mutable std::atomic<std::uint64_t> calls_{0};
};

// A library in a temporary folder: its catalogue, its cache folder, the
// fakes, and a pipeline over them that counts its organiser runs.
struct Library {
  TempDir dir;
  std::shared_ptr<catalog::Catalog> catalog;
  std::shared_ptr<FakeProxySource> proxies = std::make_shared<FakeProxySource>();
  std::shared_ptr<FakeAnalyzer> analyzer = std::make_shared<FakeAnalyzer>();
  std::atomic<int> organised{0};
  bool analyse_setting = true;
  std::unique_ptr<Pipeline> pipeline;

  // `before_open`, when given, is handed the catalogue file before it is
  // opened: a test builds an older catalogue there by SQL.
  explicit Library(const std::function<void(const fs::path&)>& before_open = {}) {
    fs::create_directories(dir.path() / "library");
    if (before_open) before_open(dir.path() / "library" / "catalog.db");
    auto opened = catalog::Catalog::open(dir.path() / "library" / "catalog.db");
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
    if (opened) catalog = *opened;
    PipelineHooks hooks;
    hooks.auto_analyze = [this] { return analyse_setting; };
    hooks.reorganize = [this]() -> Result<void> {
      ++organised;
      return {};
    };
    pipeline = std::make_unique<Pipeline>(dir.path() / "library" / "cache", catalog, analyzer, proxies, hooks);
  }

  fs::path cache() const { return pipeline->cache_dir(); }
  fs::path folder(const std::string& name) const {
    fs::create_directories(dir.path() / name);
    return dir.path() / name;
  }
  std::vector<model::Photo> photos() const {
    auto all = catalog->photos_missing_stage(1u << 30);  // every photo, by id
    EXPECT_TRUE(all.has_value());
    return all ? *all : std::vector<model::Photo>{};
  }
  std::optional<std::string> setting(std::string_view key) const {
    auto v = catalog->get_setting(key);
    EXPECT_TRUE(v.has_value());
    return v ? *v : std::nullopt;
  }
};

// A folder path longer than the system allows: the walk fails on it even
// for root, which reads every folder whatever its permissions.
class TooDeep {
 public:
  explicit TooDeep(const std::filesystem::path& parent) : parent_(parent) {
    const std::string name(200, 'd');
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 25 && fd >= 0; ++i) {
      ::mkdirat(fd, name.c_str(), 0755);
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
    }
    if (fd >= 0) ::close(fd);
  }
  ~TooDeep() { remove_below(::open(parent_.c_str(), O_RDONLY | O_DIRECTORY), std::string(200, 'd')); }

 private:
  static void remove_below(int fd, const std::string& name) {
    if (fd < 0) return;
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    if (child >= 0) remove_below(child, name);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    ::close(fd);
  }
  std::filesystem::path parent_;
};

}  // namespace lx_core::pipeline::testing
