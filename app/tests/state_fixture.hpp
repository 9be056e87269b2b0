// A data directory of its own and an application state over it, for the
// tests of the state, the library commands and the image service.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quillmere_lib/state/app_state.hpp"

namespace quillmere_lib::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillmere-state-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void put_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// An application state over its own data directory.
struct StateFixture {
  TempDir dir;
  std::shared_ptr<state::AppState> state;

  explicit StateFixture(state::PipelineParts parts = {}, std::size_t blocking_threads = 8) {
    state::AppStateOptions options;
    options.data_dir = dir.path();
    options.parts = std::move(parts);
    options.blocking_threads = blocking_threads;
    options.threads = 8;
    auto built = state::AppState::build(std::move(options));
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    if (built) state = *built;
  }
  ~StateFixture() { state.reset(); }  // before the folder goes
};

}  // namespace quillmere_lib::testing
