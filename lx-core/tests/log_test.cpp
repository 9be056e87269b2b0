/*
 * Checks which log records get through and what a dropped one costs. Filter::parse turns a
 * directive string into a filter, whose allows() is asked with a level and a target. The logging
 * calls go to one installed subscriber, shared by the whole process; ScopedCapture installs itself
 * there and puts the former one back when it ends. Tests that swap the subscriber must therefore
 * restore it, or later tests would log to the wrong place.
 */
#include "lx_core/log.hpp"

#include <gtest/gtest.h>

namespace lx_core::log {
namespace {

struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool allowed;
};

TEST(LogFilter, LongestMatchingPrefixDecides) {
  const char* console = "info,quillmere=debug,lx_core=debug,rawler::decoders=error";
  // Debug for rawler::decoders::cr3 would match error through its own prefix, while
  // rawler::formats matches no prefix and falls back to the bare info. Blanks and letter case
  // around names and levels do not matter.
  const FilterCase cases[] = {
      {console, Level::Info, "webkit", true},
      {console, Level::Debug, "webkit", false},
      {console, Level::Debug, "quillmere_lib::state", true},
      {console, Level::Trace, "quillmere_lib::state", false},
      {console, Level::Debug, "lx_core::pipeline", true},
      {console, Level::Debug, "lx_image::engine", false},
      {console, Level::Warn, "rawler::decoders::cr3", false},
      {console, Level::Error, "rawler::decoders::cr3", true},
      {console, Level::Debug, "rawler::formats", false},
      {"warn", Level::Info, "anything", false},
      {"warn", Level::Error, "anything", true},
      {"lx_ml=trace", Level::Trace, "lx_ml::models", true},
      {"lx_ml=trace", Level::Error, "lx_core", false},  // no default given: others off
      {"debug,lx_core=off", Level::Error, "lx_core::catalog", false},
      {"debug,lx_core=off", Level::Debug, "lx_image", true},
      {" INFO , lx_core = WARN ", Level::Info, "lx_core", false},
      {"info,lx_core=debug,lx_core=warn", Level::Info, "lx_core", false},  // the later directive wins
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    // A failed parse ends the test before f is dereferenced.
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->allows(c.level, c.target), c.allowed) << c.directives << " / " << c.target;
  }
}

TEST(LogFilter, RefusesMalformedDirectives) {
  // Refused are an empty string, a lone comma, an unknown level, a missing target and a second
  // equals sign.
  for (const char* bad : {"", ",", "lx_core=loud", "=debug", "info,lx_core=debug=x"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(LogFilter, MostVerboseLevelLetThrough) {
  // The most verbose of all directives counts, not the default one; with everything off there is
  // no level to give.
  EXPECT_EQ(Filter::parse("info,lx_core=trace")->most_verbose(), Level::Trace);
  EXPECT_EQ(Filter::parse("warn")->most_verbose(), Level::Warn);
  EXPECT_EQ(Filter::parse("off")->most_verbose(), std::nullopt);
}

// Counts how often it is formatted, which shows whether a log call did that work.
struct Loud {
  int* formatted;
};

}  // namespace
}  // namespace lx_core::log

// A specialization must be declared in a namespace that encloses fmt, so the test's namespaces are
// closed before it and reopened after. Parsing of the format spec comes from the int formatter.
template <>
struct fmt::formatter<lx_core::log::Loud> : fmt::formatter<int> {
  auto format(const lx_core::log::Loud& l, fmt::format_context& ctx) const {
    ++*l.formatted;
    return fmt::formatter<int>::format(0, ctx);
  }
};

namespace lx_core::log {
namespace {

TEST(Log, RecordsReachTheInstalledSubscriberWithLevelAndTarget) {
  ScopedCapture capture;
  warn("lx_core::pipeline", "no preview for {}: {}", 42, "damaged");
  const auto entries = capture->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::Warn);
  EXPECT_EQ(entries[0].target, "lx_core::pipeline");
  EXPECT_EQ(entries[0].message, "no preview for 42: damaged");
  EXPECT_TRUE(capture->contains(Level::Warn, "lx_core::pipeline", "damaged"));
}

TEST(Log, FilteredRecordCostsNoFormatting) {
  ScopedCapture capture(*Filter::parse("info"));
  int formatted = 0;
  // Debug is below the info filter, so the argument must not be formatted at all, not merely left
  // out of the entries.
  debug("lx_core::catalog", "{}", Loud{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(capture->entries().empty());
  info("lx_core::catalog", "{}", Loud{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST(Log, NoSubscriberDropsEverything) {
  // The old subscriber is kept and put back at the end; EXPECT_EQ does not leave the test, so that
  // happens even if the check fails.
  auto previous = set_subscriber(nullptr);
  int formatted = 0;
  error("lx_core", "{}", Loud{&formatted});
  EXPECT_EQ(formatted, 0);
  set_subscriber(previous);
}

TEST(Log, ScopedCaptureRestoresThePreviousSubscriber) {
  ScopedCapture outer;
  {
    ScopedCapture inner;
    info("t", "inner");
    EXPECT_EQ(inner->entries().size(), 1u);
  }
  info("t", "outer");
  // One entry only: the inner message went to the inner capture and was not passed on to the outer
  // one.
  ASSERT_EQ(outer->entries().size(), 1u);
  EXPECT_EQ(outer->entries()[0].message, "outer");
}

TEST(Log, LevelNamesReadBack) {
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
    EXPECT_EQ(parse_level(level_name(l)), l);
}

}  // namespace
}  // namespace lx_core::log
