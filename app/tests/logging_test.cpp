/*
 * Checks how the text of an environment variable becomes a log filter or a colour choice, and how
 * a record becomes a console line; values go in as arguments, so no test touches the process
 * environment.
 */
#include "quillmere_lib/logging.hpp"

#include <gtest/gtest.h>

namespace quillmere_lib::logging {
namespace {

using lx_core::log::Level;

TEST(LogFilterVariable, ReplacesEachDefaultOnlyWhenItParses) {
  struct Case {
    // Null stands for an unset variable.
    const char* variable;
    Level level;
    const char* target;
    bool console;
    bool devlog;
  };
  const Case cases[] = {
      {nullptr, Level::Debug, "lx_image::engine", false, true},
      {nullptr, Level::Debug, "lx_core::catalog", true, true},
      {nullptr, Level::Info, "webkit", true, true},
      {nullptr, Level::Warn, "libraw", false, true},
      {nullptr, Level::Error, "libraw", true, true},
      {"warn", Level::Info, "quillmere_lib", false, false},
      {"warn", Level::Warn, "quillmere_lib", true, true},
      {"lx_core=loud", Level::Debug, "lx_ml::x", false, true},  // does not parse: both keep their defaults
      {"", Level::Debug, "quillmere_lib", true, true},
      {"\xff", Level::Debug, "quillmere_lib", true, true},     // not UTF-8
  };
  for (const Case& c : cases) {
    // Both filters get the same text, so a value that parses makes them agree, as "warn" does;
    // otherwise their defaults may differ, as for a libraw warning.
    const auto console = filter_from(c.variable, console_default());
    const auto devlog = filter_from(c.variable, devlog_default());
    const std::string label = c.variable ? c.variable : "(unset)";
    EXPECT_EQ(console.allows(c.level, c.target), c.console) << label << " " << c.target;
    EXPECT_EQ(devlog.allows(c.level, c.target), c.devlog) << label << " " << c.target;
  }
}

TEST(ConsoleLine, ColoursAreOffOnlyForANonEmptyNoColor) {
  EXPECT_TRUE(colours_from(nullptr));
  EXPECT_TRUE(colours_from(""));
  // Not empty, yet colours stay on: bytes that are not UTF-8 count like an unset variable.
  EXPECT_TRUE(colours_from("\xff"));
  EXPECT_FALSE(colours_from("1"));
  // Only presence matters, so "0" turns colours off too.
  EXPECT_FALSE(colours_from("0"));

  const lx_core::log::Record r{Level::Warn, "quillmere_lib", "hello"};
  const auto at = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + std::chrono::hours{3} +
                  std::chrono::minutes{4} + std::chrono::seconds{5} + std::chrono::microseconds{678901};
  EXPECT_EQ(console_line(r, at, false), "2025-01-02T03:04:05.678901Z  WARN quillmere_lib: hello");
  const std::string coloured = console_line(r, at, true);
  // Looks only for an escape byte, leaving the choice of colours free.
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("hello"), std::string::npos);
}

}  // namespace
}  // namespace quillmere_lib::logging
