// Shared helpers of the pipeline tests: a temporary folder, and fakes of
// the preview maker and the analyser that write and read real small files.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace lx_core::pipeline::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("quillmere-pipeline-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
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

}  // namespace lx_core::pipeline::testing
