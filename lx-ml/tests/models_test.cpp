/*
 * Checks how model manifests are read and how model files are found on disk. The manifest tests
 * parse JSON text into entries, refuse malformed ones with a telling message, and turn address
 * templates into addresses once a download base is given. The root tests build real folders, files
 * and links in a temporary folder, then ask which root answers for a file name. Search runs from
 * the built-in root through the extra ones to the user root, and a name that leads out of a root
 * finds nothing.
 */
#include "lx_ml/models.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "lx_ml/testing/temp_folder.hpp"

namespace lx_ml::models {
namespace {

namespace fs = std::filesystem;

using Folder = testing::TempFolder;

TEST(Manifest, ReadsEntriesWithDefaultsAndSkipsDocumentation) {
  // The keys note, purpose, license and input have no counterpart in ModelEntry and are passed
  // over without an error. The digest of the second entry mixes upper and lower case, and both are
  // accepted.
  auto m = Manifest::parse(R"({"version":1,"note":"n","models":[
      {"name":"a","file":"a.onnx","urls":["https://x/a.onnx"],"purpose":"p","license":"l","input":"i"},
      {"name":"b","file":"b.bin","urls":[],"sha256":"ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789","size_bytes":2052}]})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version, 1u);
  ASSERT_EQ(m->models.size(), 2u);
  // Absent sha256 and size_bytes read as an empty string and 0, which stand for not known.
  EXPECT_EQ(m->models[0], (ModelEntry{"a", "a.onnx", {"https://x/a.onnx"}, "", 0}));
  EXPECT_EQ(m->models[1].size_bytes, 2052u);
  // find returns a pointer into the manifest's own vector, so the addresses are compared. Such a
  // pointer lasts only as long as the manifest and its unchanged list.
  EXPECT_EQ(m->find("b"), &m->models[1]);
  EXPECT_EQ(m->find("c"), nullptr);
}

TEST(Manifest, RefusesWhatCannotBeUsedSafely) {
  // Each text is version 1 with a single entry that breaks one rule, so the message can be tied to
  // that rule. The file name must stay inside a root when joined to it, which rules out
  // separators, `..` and the empty name.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"version":1,"models":[{"file":"a.onnx","urls":[]}]})", "missing field `name`"},
      {R"({"version":1,"models":[{"name":"a","urls":[]}]})", "missing field `file`"},
      {R"({"version":1,"models":[{"name":"a","file":"a.onnx"}]})", "missing field `urls`"},
      {R"({"version":1,"models":[{"name":"a","file":"a.onnx","file":"b.onnx","urls":[]}]})", "duplicate field `file`"},
      {R"({"version":1,"models":[{"name":"a","file":"a.onnx","urls":"https://x"}]})", "invalid type"},
      {R"({"version":1,"models":[{"name":"a","file":"a.onnx","urls":[],"size_bytes":-1}]})", "invalid value"},
      {R"({"version":1,"models":[{"name":"a","file":"../a.onnx","urls":[]}]})",
       "model entry `a`: file `../a.onnx` is not a plain file name"},
      {R"({"version":1,"models":[{"name":"a","file":"..","urls":[]}]})",
       "model entry `a`: file `..` is not a plain file name"},
      {R"({"version":1,"models":[{"name":"a","file":"","urls":[]}]})", "model entry `a`: file `` is not a plain file name"},
      {R"({"version":1,"models":[{"name":"a","file":"a.onnx","urls":[],"sha256":"abc"}]})",
       "model entry `a`: sha256 `abc` is not 64 hexadecimal characters"},
      {R"({"version":1,"models":[{"name":"a","file":"a.onnx","urls":[],"sha256":"g000000000000000000000000000000000000000000000000000000000000000"}]})",
       "is not 64 hexadecimal characters"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto m = Manifest::parse(text);
    ASSERT_FALSE(m);
    // The expected text need only occur somewhere in the message, which lets the table give a bare
    // `invalid type` without the words around it.
    EXPECT_NE(m.error().to_string().find(expected), std::string::npos) << m.error().to_string();
  }
}

TEST(Manifest, BuiltinCarriesNoAddressWithoutABaseAndFormsThemFromOne) {
  const Manifest plain = Manifest::builtin_for("");
  ASSERT_EQ(plain.models.size(), 11u);
  for (const ModelEntry& e : plain.models) {
    // With an empty base even entries that have an address template end up with no address,
    // instead of one that starts with nothing.
    EXPECT_TRUE(e.urls.empty()) << e.name;
    EXPECT_TRUE(e.sha256.empty()) << e.name << ": no digest is invented";
  }

  // The configured form: the table's address counts, each address the base
  // and the file name.
  const Manifest configured = Manifest::builtin_for("https://downloads.example");
  struct Row {
    const char* name;
    const char* file;
    std::uint64_t size;
    std::size_t urls;
  };
  // Rows stand in the order of the built-in table, since they are compared by index. A url count
  // of 0 means the entry has no address even when a base is set.
  const Row rows[] = {
      {"clip-vit-b32-image", "clip_vit_b32_image_fp16.onnx", 176000000, 1},
      {"dinov2-small", "dinov2_vits14.onnx", 88000000, 0},
      {"ai-denoise", "ai_denoise.onnx", 3500000, 0},
      {"yond-snrnet", "yond_snrnet.onnx", 8000000, 0},
      {"migan", "migan_pipeline_v2.onnx", 30000000, 1},
      {"laion-aesthetic-vit-b32", "laion_aesthetic_vit_b32.bin", 2052, 0},
      {"yunet-face-detection", "face_detection_yunet_2023mar.onnx", 232589, 2},
      {"face-landmarks", "face_landmarks.onnx", 4920979, 1},
      {"face-blendshapes", "face_blendshapes.onnx", 1094706, 1},
      {"upscaler-fast", "upscaler-nerve-fidelity-1.onnx", 1885954, 1},
      {"segmentation-ade20k", "segmentation_ade20k.onnx", 170000000, 0},
  };
  // This must stop the test on a mismatch, because the loop below indexes both lists by the same
  // i.
  ASSERT_EQ(configured.models.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const ModelEntry& e = configured.models[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(e.name, rows[i].name);
    EXPECT_EQ(e.file, rows[i].file);
    EXPECT_EQ(e.size_bytes, rows[i].size);
    ASSERT_EQ(e.urls.size(), rows[i].urls);
    for (const std::string& url : e.urls) {
      EXPECT_TRUE(url.starts_with("https://downloads.example/models/")) << url;
      EXPECT_TRUE(url.ends_with("/" + e.file)) << url;
    }
  }
  // The default manifest is the same table with the configured base filled in, whatever that base
  // is here.
  EXPECT_EQ(Manifest::builtin(), Manifest::builtin_for(download_base()));
}

TEST(Manifest, WithBaseKeepsAddressesThatNameNoBase) {
  Manifest m;
  m.models.push_back({"a", "a.onnx", {"{base}/m/{file}", "https://mirror.example/a.onnx"}, "", 1});
  // An empty base drops the template address. The manifest itself is left as it was, which the
  // next call relies on to find {base} again.
  EXPECT_EQ(with_base(m, "").models[0].urls, std::vector<std::string>{"https://mirror.example/a.onnx"});
  EXPECT_EQ(with_base(m, "https://b.example").models[0].urls,
            (std::vector<std::string>{"https://b.example/m/a.onnx", "https://mirror.example/a.onnx"}));
}

TEST(Hex, LowerCaseDigitsInOrder) {
  EXPECT_EQ(hex({}), "");
  // Bytes below 0x10 must keep their leading zero: 0x0f gives 0f, so the text is twice as long as
  // the input.
  const std::array<std::uint8_t, 5> bytes{0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(hex(bytes), "000fa0ff5c");
}

TEST(ModelRoots, SearchOrderSkipsWhatIsNotARegularFile) {
  Folder home;
  const fs::path builtin = home.path() / "builtin";
  const fs::path extra = home.path() / "extra";
  const fs::path user = home.path() / "user";
  fs::create_directories(builtin);
  fs::create_directories(extra);
  fs::create_directories(user);
  home.put("builtin/both.onnx");
  home.put("user/both.onnx");
  fs::create_directories(builtin / "folder.onnx");  // a folder named like a file
  home.put("user/folder.onnx");
  // The link's target is never created, so the built-in entry is dangling and the search has to go
  // on to the extra root.
  fs::create_symlink(home.path() / "gone.onnx", builtin / "broken.onnx");
  home.put("extra/broken.onnx");
  home.put("extra/linked-target.bin");
  // A link to a regular file counts as a file, and the path returned is that of the link, not of
  // its target.
  fs::create_symlink(extra / "linked-target.bin", user / "linked.onnx");
  // This lands beside the roots, exactly where user/../outside.onnx would lead. The file exists,
  // so finding nothing for that name shows that the name itself is refused.
  home.put("user/../outside.onnx");

  const ModelRoots roots = ModelRoots(builtin, user).with_extra(extra);
  struct Case {
    const char* name;
    std::optional<fs::path> found;
  };
  // An empty name would join to the root folder itself, hence no result for it.
  const Case cases[] = {
      {"both.onnx", builtin / "both.onnx"},
      {"folder.onnx", user / "folder.onnx"},
      {"broken.onnx", extra / "broken.onnx"},
      {"linked.onnx", user / "linked.onnx"},
      {"none.onnx", std::nullopt},
      {"../outside.onnx", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(roots.find_file(c.name), c.found);
  }
  EXPECT_TRUE(roots.is_bundled({"x", "both.onnx", {}, "", 0}));
  // The built-in root holds only a folder of this name. The user root has a real file, but a file
  // there does not make a model bundled.
  EXPECT_FALSE(roots.is_bundled({"x", "folder.onnx", {}, "", 0}));
  EXPECT_FALSE(ModelRoots(std::nullopt, user).is_bundled({"x", "both.onnx", {}, "", 0}));
}

TEST(ModelRoots, OnlyFoldersBecomeRootsAndDescribeListsThemInOrder) {
  Folder home;
  const fs::path builtin = home.path() / "builtin";
  const fs::path user = home.path() / "user-not-made-yet";
  fs::create_directories(builtin);
  const fs::path file = home.put("a-file");

  EXPECT_EQ(ModelRoots(std::nullopt, user).describe(), user.string());
  // A built-in root that is missing or is a file is dropped, while the user root is kept even
  // before its folder exists.
  EXPECT_EQ(ModelRoots(home.path() / "missing", user).builtin(), std::nullopt);
  EXPECT_EQ(ModelRoots(file, user).builtin(), std::nullopt);

  const ModelRoots roots(builtin, user);
  EXPECT_EQ(roots.describe(), builtin.string() + ", " + user.string());
  EXPECT_EQ(roots.with_extra(std::nullopt), roots);
  EXPECT_EQ(roots.with_extra(home.path() / "missing"), roots);
  EXPECT_EQ(roots.with_extra(file), roots);
  // Extra roots go between the built-in and the user root in the order they were added. Adding the
  // built-in folder again lists it twice; duplicates are not merged.
  const ModelRoots more = roots.with_extra(home.path()).with_extra(builtin);
  EXPECT_EQ(more.describe(), builtin.string() + ", " + home.path().string() + ", " + builtin.string() + ", " +
                                 user.string());
  EXPECT_EQ(more.user(), user);
}

}  // namespace
}  // namespace lx_ml::models
