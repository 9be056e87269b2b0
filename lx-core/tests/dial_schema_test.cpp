// The page's copy of the dials' description is the one the rows give. The
// page reads its sliders' ranges and steps, the bypass names and the
// at-rest rule from ui/src/lib/dial-schema.json; a row changed or added
// without writing the file again fails here, with the way to write it.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lx_core/bypass.hpp"
#include "lx_core/files.hpp"
#include "lx_core/json.hpp"
#include "lx_core/model/dial.hpp"
#include "lx_core/model/dial_schema.hpp"

namespace lx_core::model {
namespace {

const std::filesystem::path kPageCopy = std::filesystem::path(QUILLMERE_SOURCE_DIR) / "ui/src/lib/dial-schema.json";

TEST(DialSchema, ThePagesCopyIsWhatTheRowsSay) {
  const std::string text = dial_schema() + "\n";
  if (std::getenv("QUILLMERE_WRITE_DIAL_SCHEMA")) {
    ASSERT_TRUE(files::replace_file(kPageCopy, text).has_value());
  }
  const auto page = files::read_file(kPageCopy);
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(*page, text) << kPageCopy << " is out of date: run lx_core_tests --gtest_filter=DialSchema.* with "
                                         "QUILLMERE_WRITE_DIAL_SCHEMA=1 to write it again";
}

// What the page reads of it: a slider's range, step and default, the
// operator it feeds, a record's own rows, the switchable names.
TEST(DialSchema, GivesSlidersOperatorsAndRecordsByName) {
  const auto schema = json::parse(dial_schema());
  ASSERT_TRUE(schema.has_value());
  const auto number = [&](std::initializer_list<std::string_view> path) {
    const json::Value* v = &*schema;
    for (std::string_view k : path) {
      v = v->find(k);
      if (!v) return std::nanf("");
    }
    return v->if_number() ? std::strtof(v->if_number()->lexeme.c_str(), nullptr) : std::nanf("");
  };
  EXPECT_EQ(number({"at_rest"}), kAtRest);
  EXPECT_EQ(number({"edit", "ev", "min"}), -3.0f);
  EXPECT_EQ(number({"edit", "ev", "step"}), 0.05f);
  EXPECT_EQ(number({"edit", "contrast", "max"}), 100.0f);
  EXPECT_EQ(number({"edit", "sharpen", "fields", "radius", "default"}), 1.0f);
  EXPECT_EQ(number({"edit", "colors", "item", "hue_shift", "min"}), -180.0f);
  EXPECT_EQ(number({"edit", "portrait", "fields", "clothes", "fields", "tops", "fields", "hue", "max"}), 180.0f);
  const json::Value* op = schema->find("edit")->find("wb_tint")->find("op");
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(*op->if_string(), "wb");
  EXPECT_EQ(schema->find("edit")->find("retouch")->find("fields"), nullptr);
  EXPECT_EQ(schema->find("edit")->find("layers")->find("item"), nullptr);  // given once, under "layer"
  EXPECT_EQ(schema->find("operators")->if_array()->size(), bypass::OPERATORS.size());
  EXPECT_EQ(*schema->find("layer_operators")->if_array()->back().if_string(), "denoise");
}

}  // namespace
}  // namespace lx_core::model
