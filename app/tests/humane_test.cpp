/*
 * Feeds error texts through humanise and compares the whole sentence that comes back. Most inputs
 * are built by the real Error type from an errno value or a database message, so a change to its
 * wording shows up here as well as a change to humanise. Texts with a known cause must become a
 * sentence, a path that imitates other causes must not mislead, and other texts must pass through
 * untouched.
 */
#include "quillmere_lib/humane.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "lx_core/error.hpp"

namespace quillmere_lib::humane {
namespace {

using lx_core::Error;

std::string io(const char* path, int err) { return Error::io_errno(path, err).to_string(); }
// The code is 1 for every database text, so the causes have to be told apart by their words and
// not by the number.
std::string db(const char* text) { return Error::database(1, text).to_string(); }

struct Case {
  std::string raw;
  std::string sentence;
};

TEST(Humanise, KnownCausesBecomeSentences) {
  // Several causes share one sentence: EACCES and EPERM, ENOSPC and EDQUOT, EMFILE and ENFILE. The
  // sentence for too many open files names no path, although its input carries one.
  const Case cases[] = {
      {"job cancelled", "Cancelled."},
      {Error::cancelled().to_string(), "Cancelled."},
      {io("/photos/a.jpg", ENOENT),
       "/photos/a.jpg could not be found. It may have been moved, renamed or deleted, or its disk is not connected."},
      {io("/photos", EACCES), "Quillmere is not allowed to use /photos. Check the permissions of the file and its folder."},
      {io("/photos", EPERM), "Quillmere is not allowed to use /photos. Check the permissions of the file and its folder."},
      {io("/photos/out.jpg", ENOSPC), "The disk holding /photos/out.jpg is full. Free some space and try again."},
      {io("/photos/out.jpg", EDQUOT), "The disk holding /photos/out.jpg is full. Free some space and try again."},
      {io("/media/card/x", EROFS), "The disk holding /media/card/x is read-only, so nothing can be saved there."},
      {io("/photos/a.jpg", EMFILE),
       "Too many files are open at once. Close some programs or restart Quillmere, then try again."},
      {io("/photos/a.jpg", ENFILE),
       "Too many files are open at once. Close some programs or restart Quillmere, then try again."},
      {io("/photos/shoot", EISDIR), "/photos/shoot is a folder, where a file was expected."},
      {io("/media/usb/a.nef", EIO),
       "The disk could not read or write /media/usb/a.nef. It may have been disconnected, or it may be failing."},
      {db("database is locked"), "The library's catalogue is busy with other work. Wait a moment and try again."},
      {db("database table is locked"), "The library's catalogue is busy with other work. Wait a moment and try again."},
      {db("database disk image is malformed"), "The library's catalogue is damaged and cannot be read."},
      {db("file is not a database"), "The library's catalogue is damaged and cannot be read."},
      {db("attempt to write a readonly database"),
       "The library's catalogue is read-only, so the change could not be saved."},
      {db("database or disk is full"), "The disk is full. Free some space and try again."},
      {db("disk I/O error"),
       "The disk could not be read or written. It may have been disconnected, or it may be failing."},
      // An input/output error reaching a command as the bare system text.
      {"No such file or directory",
       "A file or folder could not be found. It may have been moved, renamed or deleted, or its disk is not "
       "connected."},
  };
  for (const Case& c : cases) EXPECT_EQ(humanise(c.raw), c.sentence) << c.raw;
}

// A search over the whole text would find "database is locked" or "Permission denied" inside the
// path, and a split at the first ": " would cut the path short.
TEST(Humanise, OnlyTheSystemCauseIsReadNotThePath) {
  // The path holds a phrase of another cause and a ": " of its own.
  EXPECT_EQ(humanise(io("/x/database is locked: Permission denied/a.jpg", ENOENT)),
            "/x/database is locked: Permission denied/a.jpg could not be found. It may have been moved, renamed or "
            "deleted, or its disk is not connected.");
}

TEST(Humanise, UnknownTextsComeBackUnchanged) {
  // Near misses of known texts: "Job cancelled" differs only in its capital, "job cancelled twice"
  // only by a word at the end. "io error on : " has the frame of an input/output error but neither
  // path nor cause.
  const std::string unchanged[] = {
      "",
      "no library 'trip'",
      "this is the only library - make another one first",
      "Job cancelled",
      "job cancelled twice",
      "json error: missing field `ev` at line 1 column 2",
      db("near \"SELEC\": syntax error"),
      "io error on : ",
      io("/photos/a.jpg", EINVAL),
  };
  for (const std::string& raw : unchanged) EXPECT_EQ(humanise(raw), raw) << raw;
}

}  // namespace
}  // namespace quillmere_lib::humane
