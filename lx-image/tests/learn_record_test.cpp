/*
 * Checks how a PairRecord is written as JSON and read back, what record a known edit yields, and
 * which file names count as RAW. bare() and full() supply the records: the first leaves the
 * sibling, crop, white balance and rejection empty, the second sets them. The JSON tests mostly
 * write one of these, alter the text or the parsed value, and compare the record read back with
 * the one that went in. Literal text is pinned as well, since a writer and reader that changed
 * together would still agree with each other.
 */
#include "lx_image/learn.hpp"

#include <gtest/gtest.h>

namespace lx_image::learn {
namespace {

// The verdict stays at its default, which is written as "full_frame". The tests quote these values
// as literal text, so a change here must be made there too. The sizes and ratio agree: 3000 / 6000
// = 0.5.
PairRecord bare() {
  PairRecord r;
  r.source = "/photos/IMG_1.CR2";
  r.finished = "/finals/IMG_1.jpg";
  r.geometry.source_dims = {6000, 4000};
  r.geometry.final_dims = {3000, 2000};
  r.geometry.dim_ratio = {0.5f, 0.5f};
  r.geometry.baseline = 0.5f;
  r.geometry.peak_correlation = 0.9f;
  r.fitted_edit.ev = 0.7f;
  r.source_stats.p01 = 0.01f;
  r.source_stats.p50 = 0.2f;
  r.source_stats.p99 = 0.9f;
  r.fit = FitRecord{2.5f, 180, true, std::nullopt, kFitterVersion};
  return r;
}

PairRecord full() {
  PairRecord r = bare();
  r.sibling_jpeg = "/photos/IMG_1.JPG";
  r.geometry.verdict = geometry::CropVerdict::Cropped;
  r.geometry.crop = lx_core::model::Crop{0.1f, 0.2f, 0.5f, 0.6f, -1.25f};
  r.asshot_wb = std::array{5200.0f, 3.0f};
  r.fit = FitRecord{17.5f, 90, false, "crop position not found (gradient correlation 0.31)", kFitterVersion};
  return r;
}

// The text of `r` with the member `key` of the top object (or of its fit
// or geometry) removed.
std::string without(const std::string& text, std::string_view key) {
  auto v = lx_core::json::parse(text).value();
  auto erase = [&](lx_core::json::Value& o) {
    auto* obj = o.if_object();
    // Erasing keeps the order of the remaining members. A key that is not there removes nothing
    // and raises no error.
    std::erase_if(*obj, [&](const lx_core::json::Member& m) { return m.key == key; });
  };
  erase(v);
  return lx_core::json::json_text(v);
}

TEST(PairRecord, KeysAreWrittenInDeclarationOrderAndAbsentOptionalsAsNull) {
  const std::string text = bare().to_json_bytes().value();
  EXPECT_TRUE(text.starts_with(R"({"source":"/photos/IMG_1.CR2","finished":"/finals/IMG_1.jpg","sibling_jpeg":null,)"
                               R"("geometry":{"source_dims":[6000,4000],"final_dims":[3000,2000],"dim_ratio":[0.5,0.5],)"
                               R"("baseline":0.5,"verdict":"full_frame","crop":null,"peak_correlation":0.9},"fitted_edit":{)"))
      << text;
  // Without a rejection its key is left out altogether, unlike the sibling, crop and white
  // balance, which are written as null. The literal 5 is kFitterVersion, so raising that constant
  // means editing this text.
  EXPECT_TRUE(text.ends_with(R"("asshot_wb":null,"fit":{"rmse":2.5,"evals":180,"reliable":true,"fitter_version":5}})"))
      << text;
  // The three optional keys missing read to the same record.
  std::string trimmed = without(without(text, "sibling_jpeg"), "asshot_wb");
  EXPECT_EQ(PairRecord::from_json(trimmed).value(), bare());
}

TEST(PairRecord, EveryFieldComesBackAndRejectedIsWritten) {
  for (const PairRecord& r : {bare(), full()}) {
    const std::string text = r.to_json_bytes().value();
    EXPECT_EQ(PairRecord::from_json(text).value(), r) << text;
  }
  EXPECT_NE(full().to_json_bytes().value().find(R"("reliable":false,"rejected":"crop position)"), std::string::npos);
}

TEST(PairRecord, OtherKeyOrdersUnknownKeysAndNullOptionalsReadTheSame) {
  const std::string text = full().to_json_bytes().value();
  auto v = lx_core::json::parse(text).value();
  auto& members = *v.if_object();
  // Only the top level is reversed; geometry, fit and the others keep their inner order.
  std::reverse(members.begin(), members.end());
  members.push_back({"later_key", lx_core::json::parse(R"({"any":[1,2,{"x":null}]})").value()});
  EXPECT_EQ(PairRecord::from_json(lx_core::json::json_text(v)).value(), full());

  std::string reliable = bare().to_json_bytes().value();
  // The writer omits this key for a reliable record, so the null has to be put in by hand to show
  // that it reads like an absent one.
  reliable.insert(reliable.find(R"("fitter_version")"), R"("rejected":null,)");
  EXPECT_EQ(PairRecord::from_json(reliable).value(), bare());
}

TEST(PairRecord, TheArrayFormReadsInDeclarationOrderWithExactLength) {
  // A verdict may be a plain name or, as here, an object with that name as its only key and null
  // as its value.
  const std::string geometry =
      R"([[6000,4000],[3000,2000],[0.5,0.5],0.5,{"cropped":null},{"x":0.1,"y":0.2,"w":0.5,"h":0.6,"angle_deg":-1.25},0.9])";
  // The delimiter j is needed because the reason ends in a parenthesis followed by a quote, which
  // would close a plain raw string early.
  const std::string fit = R"j([17.5,90,false,"crop position not found (gradient correlation 0.31)",5])j";
  auto edit = lx_core::json::to_text(full().fitted_edit).value();
  auto stats = lx_core::json::to_text(full().source_stats).value();
  // The closing bracket is left off so that the same head can end properly or take a ninth
  // element.
  const std::string head = R"(["/photos/IMG_1.CR2","/finals/IMG_1.jpg","/photos/IMG_1.JPG",)" + geometry + "," + edit +
                           "," + stats + ",[5200,3]," + fit;
  EXPECT_EQ(PairRecord::from_json(head + "]").value(), full());
  EXPECT_FALSE(PairRecord::from_json(head + ",1]").has_value());
  // The white balance is left out. An object may omit it, but in an array position alone
  // identifies a value, so an empty optional still needs its null.
  const std::string seven = R"(["/photos/IMG_1.CR2","/finals/IMG_1.jpg",null,)" + geometry + "," + edit + "," + stats +
                            "," + fit + "]";
  EXPECT_FALSE(PairRecord::from_json(seven).has_value());
}

TEST(PairRecord, ReadsThatAreRefused) {
  const std::string text = bare().to_json_bytes().value();
  for (std::string_view key : {"fitted_edit", "source_stats", "fit", "geometry", "source"}) {
    EXPECT_FALSE(PairRecord::from_json(without(text, key)).has_value()) << key;
  }
  // Changes the first match only. Text that is not found makes std::string::replace throw, so a
  // stale pattern cannot pass as a refusal.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  EXPECT_FALSE(PairRecord::from_json(replace(R"("evals":180)", R"("evals":-1)")).has_value());
  EXPECT_FALSE(PairRecord::from_json(replace(R"("evals":180)", R"("evals":2.5)")).has_value());
  EXPECT_FALSE(PairRecord::from_json(replace(R"("reliable":true)", R"("reliable":1)")).has_value());
  EXPECT_FALSE(PairRecord::from_json(replace(R"("full_frame")", R"("sideways")")).has_value());
  EXPECT_FALSE(PairRecord::from_json(replace(R"("full_frame")", R"({"cropped":1})")).has_value());
  EXPECT_FALSE(PairRecord::from_json(replace(R"("rmse":2.5)", R"("rmse":null)")).has_value());
  // A repeated key is refused, although an unknown one is ignored.
  EXPECT_FALSE(PairRecord::from_json(replace(R"("rmse":2.5)", R"("rmse":2.5,"rmse":3)")).has_value());
  EXPECT_FALSE(PairRecord::from_json(text + " x").has_value());
  // Valid replacements made the same way are accepted: a whole number reads as a float, and the
  // object form works for a verdict without a crop.
  EXPECT_EQ(PairRecord::from_json(replace(R"("rmse":2.5)", R"("rmse":3)")).value().fit.rmse, 3.0f);
  EXPECT_EQ(PairRecord::from_json(replace(R"("full_frame")", R"({"unresolved":null})")).value().geometry.verdict,
            geometry::CropVerdict::Unresolved);
}

TEST(PairRecord, AResidualThatIsNotFiniteIsNeverWritten) {
  // JSON has no number for infinity, and a null residual would be refused on reading, so the write
  // itself has to fail.
  PairRecord r = bare();
  r.fit.rmse = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(r.to_json_bytes().has_value());
}

TEST(PairRecord, APathThatIsNotUtf8IsRefused) {
  PairRecord r = bare();
  // The byte 0xff never occurs in valid UTF-8.
  r.finished = "/finals/\xff.jpg";
  auto text = r.to_json_bytes();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(PairRecord, AKnownEditMakesAReliableUnfittedRecord) {
  lx_core::model::EditParams edit;
  edit.ev = 1.0f;
  const lx_core::model::PhotoStats stats{0.02f, 0.3f, 0.95f, {0.3f, 0.3f, 0.3f}};
  // Nothing is fitted, so the residual and evaluation count are 0 and the correlation is 1. The
  // ratio comes from the sizes, 1500 / 6000 = 0.25, while the baseline stays 1.
  PairRecord plain = record_of_known_edit("/s.cr2", "/out/s.jpg", std::nullopt, edit, 6000, 4000, 1500, 1000, stats,
                                          std::array{5000.0f, 2.0f});
  EXPECT_EQ(plain.geometry.verdict, geometry::CropVerdict::FullFrame);
  EXPECT_EQ(plain.geometry.dim_ratio, (std::array{0.25f, 0.25f}));
  EXPECT_EQ(plain.geometry.baseline, 1.0f);
  EXPECT_EQ(plain.geometry.peak_correlation, 1.0f);
  EXPECT_EQ(plain.fit, (FitRecord{0.0f, 0, true, std::nullopt, 5}));
  EXPECT_EQ(plain.fitted_edit, edit);
  EXPECT_EQ(plain.source_stats, stats);
  // The crop in the edit decides the verdict, not the sizes.
  edit.crop = lx_core::model::Crop{0.0f, 0.0f, 0.5f, 0.5f, 2.0f};
  PairRecord cropped = record_of_known_edit("/s.cr2", "/out/s.jpg", "/s.jpg", edit, 0, 0, 10, 10, stats, std::nullopt);
  EXPECT_EQ(cropped.geometry.verdict, geometry::CropVerdict::Cropped);
  EXPECT_EQ(cropped.geometry.crop, edit.crop);
  EXPECT_EQ(cropped.geometry.dim_ratio, (std::array{10.0f, 10.0f}));  // a source side of 0 counts as 1
  EXPECT_EQ(cropped.sibling_jpeg, "/s.jpg");
}

TEST(IsRaw, RawNamesByTheirLastExtensionInAnyCase) {
  for (const char* yes : {"IMG_1.CR2", "a.Dng", "x.3fr", "/d/e.f/g.NEF", "..dng"}) EXPECT_TRUE(is_raw(yes)) << yes;
  // A leading dot alone starts a name, not an extension, so ".dng" has none while "..dng" does. A
  // trailing slash leaves no file name to judge.
  for (const char* no : {"raw.jpg", "cr2", ".dng", "photo.cr2.jpg", "/a/b.cr2/", "..", ""}) EXPECT_FALSE(is_raw(no)) << no;
}

}  // namespace
}  // namespace lx_image::learn
