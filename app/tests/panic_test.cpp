/*
 * Checks how a fault becomes text: a fault raised through `fatal` carries its source place, while
 * other exceptions get "an unknown place". `report` sends that text to the developer log and to
 * standard error, and the installed hook does the same job for an exception that escapes a thread.
 */
#include "quillmere_lib/panic.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "quillmere_lib/devlog.hpp"

namespace quillmere_lib::panic {
namespace {

TEST(PanicReport, GoesToTheDeveloperLogAndStandardError) {
  devlog::clear();
  // The offset must reach the `fatal` call: a line put between the two breaks the expected place.
  const int line = __LINE__ + 2;
  std::exception_ptr fault;
  try { fatal("the catalogue vanished"); } catch (...) { fault = std::current_exception(); }

  ::testing::internal::CaptureStderr();
  report(fault, "worker");
  const std::string err = ::testing::internal::GetCapturedStderr();

  const auto records = devlog::since(0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "error");
  EXPECT_EQ(records[0].target, "panic");
  const std::string place = std::string(__FILE__) + ":" + std::to_string(line) + ":";
  EXPECT_TRUE(records[0].message.starts_with("panicked at " + place)) << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with(":\nthe catalogue vanished")) << records[0].message;
  EXPECT_EQ(err, "thread 'worker' " + records[0].message + "\n");
}

TEST(PanicReport, DescribesEveryKindOfFault) {
  EXPECT_EQ(describe(std::make_exception_ptr(std::runtime_error("disk full"))),
            "panicked at an unknown place:\ndisk full");
  EXPECT_EQ(describe(std::make_exception_ptr(42)), "panicked at an unknown place");  // no text payload
  // A null pointer must be handled apart, since rethrowing one is undefined.
  EXPECT_EQ(describe(nullptr), "panicked at an unknown place");
}

}  // namespace
}  // namespace quillmere_lib::panic

namespace quillmere_lib::panic {
namespace {

TEST(PanicHookDeathTest, AnEscapingExceptionIsReportedBeforeTheRuntimeAborts) {
  // Runs the statement in a freshly started process, so the hook is never installed in this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_hook();
        std::thread([] { throw std::runtime_error("boom in a worker"); }).join();
      },
      "panicked at an unknown place:\nboom in a worker");
}

}  // namespace
}  // namespace quillmere_lib::panic
