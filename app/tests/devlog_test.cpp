/*
 * Checks the in-memory log ring, the text builder that joins a record's fields, and the logger
 * that feeds both console and ring. Records enter through push() or the logger and are read back
 * with since(), which takes a sequence number and returns what came later. The ring outlives each
 * test, so the fixture clears it first.
 */
#include "quillmere_lib/devlog.hpp"

#include <gtest/gtest.h>

#include "quillmere_lib/logging.hpp"

namespace quillmere_lib::devlog {
namespace {

// The ring is process-wide: each test starts from an empty one and reads
// sequence numbers relative to NEXT.
class DevLog : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
};

TEST_F(DevLog, KeepsTheNewest600AndNumbersKeepRisingAfterAClear) {
  const std::uint64_t first = NEXT.load();
  // The 601 records are numbered first to first + 600. The ring holds 600, so "record 0" falls out
  // and "record 1" becomes the oldest.
  for (int i = 0; i < 601; ++i) push("info", "quillmere_lib", "record " + std::to_string(i));
  auto all = since(0);
  ASSERT_EQ(all.size(), kCapacity);
  EXPECT_EQ(all.front().seq, first + 1);  // the very first one was dropped
  EXPECT_EQ(all.front().message, "record 1");
  EXPECT_EQ(all.back().seq, first + 600);
  EXPECT_TRUE(since(all.back().seq).empty());
  // since() leaves out the number it is given: asking from the last one gives nothing, and from
  // one before it gives one record.
  EXPECT_EQ(since(all.back().seq - 1).size(), 1u);

  clear();
  EXPECT_TRUE(since(0).empty());
  push("warn", "lx_core::x", "after the clear");
  auto after = since(0);
  ASSERT_EQ(after.size(), 1u);
  // Clearing empties the ring but does not reset the counter, so a reader that remembers its last
  // number misses nothing.
  EXPECT_EQ(after[0].seq, first + 601);
  EXPECT_EQ(after[0].level, "warn");
  EXPECT_EQ(after[0].target, "lx_core::x");
}

TEST_F(DevLog, TimesAreMillisecondsFromTheFirstRecordAndNeverGoBack) {
  push("info", "t", "a");
  push("info", "t", "b");
  auto all = since(0);
  ASSERT_EQ(all.size(), 2u);
  // Equal times are allowed, as both pushes can fall within the same millisecond.
  EXPECT_LE(all[0].at_ms, all[1].at_ms);
}

struct Field {
  bool debug;
  const char* name;
  const char* value;
};

// A field named "message" appears without its name, and a later one replaces an earlier one. Other
// fields are written as name=value, in the order they were recorded.
TEST(DevLogText, RendersFieldsIntoOneMessage) {
  struct Case {
    std::vector<Field> fields;
    const char* expected;
  };
  const Case cases[] = {
      {{{false, "message", "saved"}, {true, "n", "3"}}, "saved n=3"},
      {{{true, "a", "1"}, {false, "b", "x"}}, "a=1 b=x"},
      {{}, ""},
      {{{true, "message", "\"quoted\""}}, "quoted"},            // a text in its debug form loses its quotes
      {{{false, "message", "\"quoted\""}}, "\"quoted\""},       // a plain text stays as it is
      {{{true, "message", "\""}}, "\""},                        // one byte is not a pair
      {{{true, "message", "\"\"\"\""}}, "\"\""},                // only one pair goes
      {{{false, "message", "first"}, {false, "message", "second"}}, "second"},
  };
  for (const Case& c : cases) {
    Text text;
    for (const Field& f : c.fields) f.debug ? text.record_debug(f.name, f.value) : text.record_str(f.name, f.value);
    EXPECT_EQ(std::move(text).finish(), c.expected);
  }
}

TEST_F(DevLog, EachLayerKeepsWhatItsOwnFilterLetsThrough) {
  std::FILE* console = std::tmpfile();
  ASSERT_NE(console, nullptr);
  logging::Logger logger(logging::console_default(), logging::devlog_default(), false, console);
  auto send = [&](lx_core::log::Level level, std::string_view target, std::string_view message) {
    // enabled() must accept a record that either layer wants; the layers then filter separately.
    // "ml debug" shows this: it reaches the ring but not the console.
    if (logger.enabled(level, target)) logger.on_record({level, target, message});
  };
  using lx_core::log::Level;
  send(Level::Debug, "lx_ml::models", "ml debug");
  send(Level::Warn, "libraw", "decoder warning");
  send(Level::Debug, "quillmere_lib::state", "app debug");
  send(Level::Debug, "webkit", "other debug");

  std::string out(4096, '\0');
  // A stream that was written to must be repositioned before it is read, and reading has to start
  // from the first byte.
  std::rewind(console);
  out.resize(std::fread(out.data(), 1, out.size(), console));
  std::fclose(console);
  EXPECT_EQ(out.find("ml debug"), std::string::npos);
  EXPECT_EQ(out.find("decoder warning"), std::string::npos);
  // find() leaves room for whatever the line holds before the level.
  EXPECT_NE(out.find("DEBUG quillmere_lib::state: app debug\n"), std::string::npos);
  EXPECT_EQ(out.find("other debug"), std::string::npos);

  std::vector<std::string> kept;
  for (const Record& r : since(0)) kept.push_back(r.message);
  EXPECT_EQ(kept, (std::vector<std::string>{"ml debug", "decoder warning", "app debug"}));
}

}  // namespace
}  // namespace quillmere_lib::devlog
