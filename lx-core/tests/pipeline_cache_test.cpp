/*
 * Checks the cache's path naming and its file replacement against a real temporary folder. The
 * path test is pure text: it compares computed names with literals and touches no disk. The
 * replacement tests write through replace_file, then read the target back and count the folder's
 * entries, so a leftover temporary shows up as one entry too many.
 */
#include "lx_core/pipeline/cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "pipeline_fixtures.hpp"

namespace lx_core::pipeline {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing target shows up as a
  // content mismatch.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The span only views the text, which must outlive the call; for a literal the closing zero is
// left out, so "first" gives five bytes.
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Counts direct children, folders included, without descending.
std::size_t entries_in(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(CachePaths, NameEachDerivedFileByPhotoId) {
  const fs::path c = "/lib/cache";
  struct Case {
    fs::path got;
    const char* want;
  };
  const Case cases[] = {
      {proxy_path(c, 42), "/lib/cache/proxy/42.jpg"},        {mid_path(c, 42), "/lib/cache/mid/42.jpg"},
      {thumb_path(c, 42), "/lib/cache/thumb/42.jpg"},        {depth_path(c, 42), "/lib/cache/depth-v1/42.png"},
      {labels_path(c, 42), "/lib/cache/labels/42.json"},     {clothing_path(c, 42), "/lib/cache/clothing-v6/42.png"},
      {proxy_path(c, -7), "/lib/cache/proxy/-7.jpg"},        {thumb_path("rel", 1), "rel/thumb/1.jpg"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, fs::path(k.want));
  const auto all = cache_paths(c, 42);
  // The order matters as well as the content, because whole arrays are compared.
  const std::array<fs::path, 6> order = {proxy_path(c, 42),  thumb_path(c, 42),    mid_path(c, 42),
                                         labels_path(c, 42), clothing_path(c, 42), depth_path(c, 42)};
  EXPECT_EQ(all, order);
}

TEST(ReplaceFile, WritesWholeFilesAndReplacesOldOnes) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "cache" / "proxy" / "1.jpg";  // folders made on demand
  ASSERT_TRUE(replace_file(target, bytes_of("first")));
  EXPECT_EQ(read_all(target), "first");
  ASSERT_TRUE(replace_file(target, bytes_of("second, longer")));
  EXPECT_EQ(read_all(target), "second, longer");
  EXPECT_EQ(entries_in(target.parent_path()), 1u);  // no temporary left behind
}

TEST(ReplaceFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "thumb" / "3.jpg";
  ASSERT_TRUE(replace_file(target, bytes_of("old")));

  // The writer fails half-way: the reader still sees the old file.
  auto failed = replace_file(target, [](const fs::path& temporary) -> Result<void> {
    // The stream is a temporary object, so the half-written file is flushed and closed before the
    // error is returned.
    std::ofstream(temporary) << "half";
    return error::fail(Error::message("encoder gave up"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "encoder gave up");
  EXPECT_EQ(read_all(target), "old");
  EXPECT_EQ(entries_in(target.parent_path()), 1u);

  // The rename fails (a folder stands where the file should go).
  const fs::path blocked = dir.path() / "thumb" / "4.jpg";
  fs::create_directories(blocked / "inside");
  auto not_renamed = replace_file(blocked, bytes_of("x"));
  ASSERT_FALSE(not_renamed);
  EXPECT_EQ(not_renamed.error().kind(), Error::Kind::Io);
  EXPECT_TRUE(fs::is_directory(blocked));
  // The two entries are 3.jpg and the folder 4.jpg; a temporary left by the failed rename would
  // make three.
  EXPECT_EQ(entries_in(target.parent_path()), 2u);

  // The folder cannot be made (a file stands where it should be).
  std::ofstream(dir.path() / "plain") << "x";
  auto no_folder = replace_file(dir.path() / "plain" / "5.jpg", bytes_of("x"));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind(), Error::Kind::Io);
}

}  // namespace
}  // namespace lx_core::pipeline
