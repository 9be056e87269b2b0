// The page keeps its own copy of the command names (ui/src/lib/command-names.json);
// its table is checked against that copy by the page's tests, and the copy
// against the program's list here, so a name added or renamed on either
// side fails one of the two.
#include "quillmere_lib/commands/names.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lx_core/files.hpp"
#include "lx_core/json.hpp"

namespace quillmere_lib::commands {
namespace {

TEST(CommandNames, ThePagesCopyHoldsTheSameNamesInTheSameOrder) {
  const auto text = lx_core::files::read_file(QUILLMERE_PAGE_COMMAND_NAMES);
  ASSERT_TRUE(text) << text.error().to_string();
  const auto parsed = lx_core::json::parse(*text);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  const lx_core::json::Value::Array* list = parsed->if_array();
  ASSERT_NE(list, nullptr) << "the page's copy is not a JSON array";

  std::vector<std::string> page;
  for (const lx_core::json::Value& v : *list) {
    ASSERT_NE(v.if_string(), nullptr) << "the page's copy holds something other than a name";
    page.push_back(*v.if_string());
  }
  const std::vector<std::string> program(kCommandNames.begin(), kCommandNames.end());
  EXPECT_EQ(page, program);
}

}  // namespace
}  // namespace quillmere_lib::commands
