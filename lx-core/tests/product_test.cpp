/*
 * Checks where the data and cache folders are placed, how a folder under the former name is moved
 * to the new one, and when a fallback under the temporary directory is accepted. The placing rules
 * are tested on a detail::Environment filled in by hand, and the public functions on the process
 * environment, which ScopedEnv changes and puts back. Cases that touch the disk get a fresh
 * TempDir each, since a leftover folder would change the result. The environment belongs to the
 * whole process, so no other thread may read it meanwhile.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lx_core/log.hpp"
#include "lx_core/product.hpp"
#include "product/data_dir_impl.hpp"

namespace lx_core::product {
namespace {

namespace fs = std::filesystem;
using log::Level;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the generated name over the XXXXXX, so it needs a writable buffer of our own.
    std::string tmpl = (fs::temp_directory_path() / "data-dir-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before setenv runs, because changing the variable can invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object, as a string literal does.
  const char* name_;
  // Empty means the variable was not set, which the destructor restores by unsetting it; an empty
  // string is a different state.
  std::optional<std::string> old_;
};

TEST(DataDir, FollowsXdgThenHomeThenAPrivateTemporaryFolder) {
  struct Case {
    detail::Environment env;
    const char* base;
    bool private_fallback;
  };
  // The fallback name ends in the user id, so users sharing a temporary directory get separate
  // folders. Without a temporary directory in the environment, /tmp is used.
  const Case cases[] = {
      {{"/x/data", "/home/ann", "/var/tmp", 1000}, "/x/data", false},
      {{std::nullopt, "/home/ann", "/var/tmp", 1000}, "/home/ann/.local/share", false},
      {{std::nullopt, std::nullopt, "/var/tmp", 1000}, "/var/tmp/quillmere-1000", true},
      {{std::nullopt, std::nullopt, std::nullopt, 1001}, "/tmp/quillmere-1001", true},
  };
  for (const Case& c : cases) {
    const detail::Base base = detail::base_dir(c.env);
    EXPECT_EQ(base.path, c.base);
    EXPECT_EQ(base.private_fallback, c.private_fallback) << c.base;
  }

  // The process environment: an absolute XDG_DATA_HOME wins, a relative one
  // is not a data directory.
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/srv/share");
    EXPECT_EQ(data_dir(), fs::path("/srv/share/Quillmere"));
    EXPECT_EQ(former_data_dir(), fs::path("/srv/share") / kFormerFolderName);
  }
  ScopedEnv xdg("XDG_DATA_HOME", "relative/share");
  ScopedEnv home("HOME", "/home/bob");
  EXPECT_EQ(data_dir(), fs::path("/home/bob/.local/share/Quillmere"));
  // Equal names would make the migration's source and target the same folder.
  EXPECT_NE(kFormerFolderName, kDataFolderName);
}

TEST(CacheDir, FollowsXdgThenHomeThenThePrivateTemporaryFolder) {
  struct Case {
    detail::Environment env;
    const char* base;
  };
  // The second case shows that a data directory setting has no say over the cache, which then goes
  // under the home folder. In the third, the cache lies inside the private fallback folder.
  const Case cases[] = {
      {{"/x/data", "/home/ann", "/var/tmp", 1000, "/x/cache"}, "/x/cache"},
      {{"/x/data", "/home/ann", "/var/tmp", 1000, std::nullopt}, "/home/ann/.cache"},
      {{std::nullopt, std::nullopt, "/var/tmp", 1000, std::nullopt}, "/var/tmp/quillmere-1000/cache"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::cache_base_dir(c.env).path, c.base);

  ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
  ScopedEnv home("HOME", "/home/bob");
  EXPECT_EQ(cache_dir(), fs::path("/home/bob/.cache/Quillmere"));
  // Saves "relative/cache" as the old value. Destruction runs in reverse order, so this one puts
  // that back first and the earlier object then restores the original.
  ScopedEnv xdg("XDG_CACHE_HOME", "/srv/cache");
  EXPECT_EQ(cache_dir(), fs::path("/srv/cache/Quillmere"));
}

TEST(DataDir, FormerFolderMovesOnlyWhenItIsTheOnlyOneAndAFolder) {
  enum class Former { Absent, Folder, File };
  struct Case {
    Former former;
    bool new_exists;
    bool moved;
  };
  const Case cases[] = {
      {Former::Absent, false, false},
      {Former::Folder, false, true},
      {Former::Folder, true, false},
      {Former::File, false, false},
  };
  for (const Case& c : cases) {
    TempDir base;
    ScopedEnv xdg("XDG_DATA_HOME", base.path.string());
    const fs::path former = base.path / kFormerFolderName;
    const fs::path now = base.path / "Quillmere";
    if (c.former == Former::Folder) {
      fs::create_directories(former / "libraries" / "1");
      std::ofstream(former / "settings.json") << "{}";
    }
    if (c.former == Former::File) std::ofstream(former) << "not a folder";
    // The marker folder exists only under the new name, so finding it afterwards shows that an
    // existing data folder was not replaced.
    if (c.new_exists) fs::create_directories(now / "mine");

    log::ScopedCapture cap;
    migrate_former_data_dir();

    const std::string label = std::to_string(static_cast<int>(c.former)) + (c.new_exists ? " with new" : "");
    if (c.moved) {
      EXPECT_FALSE(fs::exists(former)) << label;
      EXPECT_TRUE(fs::is_directory(now / "libraries" / "1")) << label;
      EXPECT_TRUE(fs::exists(now / "settings.json")) << label;
      EXPECT_TRUE(cap->contains(Level::Info, "lx_core::product",
                                "moved " + former.string() + " to " + now.string()))
          << label;
      // A second call finds nothing to move and says nothing.
      cap->clear();
      migrate_former_data_dir();
      EXPECT_TRUE(fs::is_directory(now / "libraries" / "1")) << label;
    } else {
      EXPECT_EQ(fs::exists(former), c.former != Former::Absent) << label;
      EXPECT_EQ(fs::exists(now / "mine"), c.new_exists) << label;
      // When nothing is moved, the migration must not create the new folder either.
      EXPECT_EQ(fs::exists(now), c.new_exists) << label;
    }
    // After a move the capture was cleared, so this covers the second call; in the other cases it
    // covers the only call.
    EXPECT_TRUE(cap->entries().empty()) << label;
  }
}

TEST(DataDir, FailedMoveLeavesTheFormerFolderAndWarns) {
  TempDir base;
  const fs::path former = base.path / kFormerFolderName;
  fs::create_directories(former);
  // The missing parent makes the move fail for root too, which a permission bit would not.
  // detail::migrate is called directly because the public function takes both folders from one
  // base.
  const fs::path now = base.path / "no-such-parent" / "Quillmere";
  log::ScopedCapture cap;
  detail::migrate(former, now);
  EXPECT_TRUE(fs::is_directory(former));
  EXPECT_TRUE(cap->contains(Level::Warn, "lx_core::product",
                            "could not move " + former.string() + " to " + now.string() +
                                ": No such file or directory. Starting fresh under the new name; the old directory "
                                "is untouched."));
}

// lstat reports on a link itself, not its target. The mask drops the file type but keeps the
// set-id and sticky bits, so a comparison with 0700 fails on any extra bit. If lstat fails, the
// zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DataDir, WithoutAHomeTheFolderIsPrivateAndOwnedByTheUser) {
  const uid_t me = ::getuid();
  enum class Before { Missing, OursOpen, Others, Link, File };
  struct Case {
    Before before;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {Before::Missing, nullptr},
      {Before::OursOpen, nullptr},
      {Before::Others, "it belongs to another user"},
      {Before::Link, "it is not a folder"},
      {Before::File, "it is not a folder"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    const detail::Environment env{std::nullopt, std::nullopt, tmp.path.string(), me};
    const fs::path folder = detail::base_dir(env).path;
    switch (c.before) {
      case Before::Missing: break;
      case Before::OursOpen:
        // The mode is set by a separate chmod because the umask would narrow what create_directory
        // gives. An open folder of our own is tightened to 0700, not refused.
        fs::create_directory(folder);
        ::chmod(folder.c_str(), 0777);
        break;
      case Before::Others:
        // Another user got there first (we run as root in tests; as anyone
        // else chown would fail and the case could not be set up).
        fs::create_directory(folder);
        if (::chown(folder.c_str(), me + 1, me + 1) != 0) GTEST_SKIP() << "cannot give a folder to another user";
        break;
      case Before::Link:
        // The link leads to a folder we own, so a check that followed links would accept it.
        fs::create_directory(tmp.path / "elsewhere");
        fs::create_directory_symlink(tmp.path / "elsewhere", folder);
        break;
      case Before::File: std::ofstream(folder) << "x"; break;
    }
    auto dir = detail::ensure_data_dir(env);
    const std::string label = std::to_string(static_cast<int>(c.before));
    if (c.refusal) {
      ASSERT_FALSE(dir) << label;
      EXPECT_EQ(dir.error().to_string(), "refusing to use " + folder.string() + ": " + c.refusal) << label;
      // For the link case this looks through the link, so it also shows that nothing was created
      // in its target.
      EXPECT_FALSE(fs::exists(folder / "Quillmere")) << label;
    } else {
      ASSERT_TRUE(dir) << label << ": " << dir.error().to_string();
      EXPECT_EQ(*dir, folder / "Quillmere");
      EXPECT_TRUE(fs::is_directory(*dir));
      EXPECT_EQ(mode_of(folder), 0700u) << label;
    }
  }
}

}  // namespace
}  // namespace lx_core::product
