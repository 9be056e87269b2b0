/*
 * Checks the records kept for a photo: their JSON form, which malformed texts are refused, and the
 * values worked out from them, such as exposure, quality score and name. Two template helpers
 * carry the JSON checks, one for texts that must be refused and one for records that must survive
 * writing and reading. Both take the text route and the parsed-value route, so the two readers
 * have to agree. The last test checks that a stored column which cannot be read leaves a warning
 * in the log.
 */
#include "lx_core/model/photo.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "lx_core/grade.hpp"
#include "lx_core/log.hpp"
#include "model_fixtures.hpp"

namespace lx_core::model {
namespace {

// The error is matched as a part of the message, so a row need only hold the words that tell one
// refusal from another.
struct RecordRefusal {
  std::string text;
  std::string_view error;
};

// Both readers must refuse the text. The second check runs only if the text parses as plain JSON,
// because without a parsed value there is nothing to hand to from_value; the message is checked
// for the text reader alone.
template <class T>
void expect_refused(const RecordRefusal& c) {
  auto r = json::from_text<T>(c.text);
  ASSERT_FALSE(r) << c.text;
  EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << "\n  gave: " << r.error().message;
  auto v = json::parse(c.text);
  if (v) {
    EXPECT_FALSE(json::from_value<T>(*v)) << c.text;
  }
}

// Fields left out take their defaults, and the neutral value is not zero for all of them:
// focus_on_subject is 1.0 and the subject position is 0.5, 0.5, the middle. The unknown key holds
// a nested array and object, so the reader must skip a whole value and not just one token.
TEST(QualityMetrics, EmptyObjectGivesTheNeutralMeasuresAndWritesAllEighteen) {
  auto q = json::from_text<QualityMetrics>(R"({"unknown":[1,{"x":2}]})");
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(*q, QualityMetrics{});
  EXPECT_EQ(*json::to_text(*q),
            R"({"subject_sharpness":0.0,"resolved_detail":0.0,"focus_on_subject":1.0,"clipped_highlights":0.0,)"
            R"("clipped_shadows":0.0,"tonal_range":0.0,"median_luma":0.0,"colorfulness":0.0,"subject_x":0.5,)"
            R"("subject_y":0.5,"edge_contact":0.0,"blur_direction":0.0,"tilt_deg":0.0,"tilt_confidence":0.0,)"
            R"("subject_scale":0.0,"face_count":0,"face_area":0.0,"face_focus":0.0})");
  // 4294967295 is the largest 32-bit unsigned value; one more is refused in the next test. -1.25
  // is exact in binary and 0.3 is not, so the last check also shows that the written digits bring
  // back the same float.
  auto full = json::from_text<QualityMetrics>(R"({"face_count":4294967295,"tilt_deg":-1.25,"subject_x":0.3})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->face_count, 4294967295u);
  EXPECT_EQ(full->tilt_deg, -1.25f);
  EXPECT_EQ(*json::from_text<QualityMetrics>(*json::to_text(*full)), *full);
}

TEST(PhotoRecords, ReadersRefuseMalformedForms) {
  const RecordRefusal quality[] = {
      {R"({"face_count":1.5})", "u32"},
      {R"({"face_count":-1})", "u32"},
      {R"({"face_count":4294967296})", "u32"},
      {R"({"median_luma":null})", "invalid type: null"},
      {R"({"median_luma":1,"median_luma":2})", "duplicate field `median_luma`"},
      {"[]", "expected struct QualityMetrics"},
  };
  for (const auto& c : quality) expect_refused<QualityMetrics>(c);
  // Unlike QualityMetrics, where a missing field takes its default, these fields are required. The
  // first one found missing is named in the error.
  const RecordRefusal stats[] = {
      {R"({"p01":0.1,"p50":0.4,"p99":0.9})", "missing field `mean_rgb`"},
      {R"({"p50":0.4,"p99":0.9,"mean_rgb":[0,0,0]})", "missing field `p01`"},
      {R"({"p01":0.1,"p50":0.4,"p99":0.9,"mean_rgb":[0.2,0.3]})", "invalid length 2"},
      {R"({"p01":0.1,"p50":0.4,"p99":0.9,"mean_rgb":null})", "invalid type: null"},
  };
  for (const auto& c : stats) expect_refused<PhotoStats>(c);
  const RecordRefusal faces[] = {
      {R"([{"x":0.1,"y":0.1,"w":0.2,"h":0.2}])", "missing field `score`"},
      {R"([{"x":0.1,"y":0.1,"w":0.2,"h":0.2,"score":0.9,"eyes":{"blink":0.1}}])", "missing field `open`"},
      {R"([{"x":0.1,"y":0.1,"w":0.2,"h":0.2,"score":null}])", "invalid type: null"},
      {R"({"x":0.1})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : faces) expect_refused<std::vector<FaceRect>>(c);
  const RecordRefusal grades[] = {{R"("Good")", "unknown variant `Good`"}, {"2", "invalid type: integer"}};
  for (const auto& c : grades) expect_refused<Grade>(c);
}

TEST(PhotoRecords, StatsFacesAndGradesRoundTrip) {
  const PhotoStats stats{0.01f, 0.18f, 0.97f, {0.2f, 0.25f, 0.3f}};
  EXPECT_EQ(*json::to_text(stats), R"({"p01":0.01,"p50":0.18,"p99":0.97,"mean_rgb":[0.2,0.25,0.3]})");
  EXPECT_EQ(*json::from_text<PhotoStats>(*json::to_text(stats)), stats);

  // The second face writes its numbers as integers and its eyes as null: both are read, but come
  // back out as 1.0 and with no eyes key. The third has an extra "side" key, which is dropped, so
  // the text written differs from the text read.
  auto faces = json::from_text<std::vector<FaceRect>>(
      R"([{"x":0.1,"y":0.2,"w":0.3,"h":0.4,"score":0.9},{"x":0,"y":0,"w":1,"h":1,"score":1,"eyes":null},)"
      R"({"x":0.5,"y":0.5,"w":0.1,"h":0.1,"score":0.5,"eyes":{"blink":0.6,"open":0.1,"side":"l"}}])");
  ASSERT_TRUE(faces) << faces.error().to_string();
  ASSERT_EQ(faces->size(), 3u);
  EXPECT_FALSE((*faces)[0].eyes);
  EXPECT_FALSE((*faces)[1].eyes);
  EXPECT_EQ((*faces)[2].eyes, (EyeState{0.6f, 0.1f}));
  EXPECT_EQ(*json::to_text(*faces),
            R"([{"x":0.1,"y":0.2,"w":0.3,"h":0.4,"score":0.9},{"x":0.0,"y":0.0,"w":1.0,"h":1.0,"score":1.0},)"
            R"({"x":0.5,"y":0.5,"w":0.1,"h":0.1,"score":0.5,"eyes":{"blink":0.6,"open":0.1}}])");

  auto good = json::from_text<Grade>(R"("good")");
  ASSERT_TRUE(good);
  EXPECT_EQ(grade_number(*good), 2);
  EXPECT_EQ(*json::to_text(std::optional<Grade>()), "null");
  EXPECT_EQ(*json::to_text(std::optional<Grade>(Grade::Perfect)), R"("perfect")");
  EXPECT_EQ(grade_from_stored(0), Grade::Reject);
  EXPECT_EQ(grade_from_stored(3), Grade::Perfect);
  // A stored number that stands for no grade reads as Good instead of failing, above the range as
  // well as below it.
  EXPECT_EQ(grade_from_stored(9), Grade::Good);
  EXPECT_EQ(grade_from_stored(-1), Grade::Good);
}

// Comparing the second text with the first catches a field that is read correctly but written
// differently, which comparing records alone would not show. The last step sends the same text
// through the parsed-value reader.
template <class T>
void expect_round_trip(const T& record) {
  auto text = json::to_text(record);
  ASSERT_TRUE(text) << text.error().to_string();
  auto back = json::from_text<T>(*text);
  ASSERT_TRUE(back) << back.error().to_string() << "\n" << *text;
  EXPECT_EQ(*back, record) << *text;
  EXPECT_EQ(*json::to_text(*back), *text);
  EXPECT_EQ(*json::from_value<T>(*json::parse(*text)), record) << *text;
}

// The generator starts from a fixed seed, and the draws depend on their order: adding or moving a
// gen call changes each record that follows it.
TEST(PhotoRecords, SeededRecordsWriteReadWriteByteForByte) {
  testing::RecordGen gen(1108);
  for (int i = 0; i < 200; ++i) {
    expect_round_trip(PhotoStats{gen.f32(), gen.f32(), gen.f32(), {gen.f32(), gen.f32(), gen.f32()}});
    QualityMetrics q;
    // The list holds the seventeen float fields by address; face_count is an integer and is drawn
    // on its own below. A new float field has to be added here, or it keeps its default in each
    // record and its round trip goes untested.
    for (float* f : {&q.subject_sharpness, &q.resolved_detail, &q.focus_on_subject, &q.clipped_highlights,
                     &q.clipped_shadows, &q.tonal_range, &q.median_luma, &q.colorfulness, &q.subject_x, &q.subject_y,
                     &q.edge_contact, &q.blur_direction, &q.tilt_deg, &q.tilt_confidence, &q.subject_scale,
                     &q.face_area, &q.face_focus})
      *f = gen.f32();
    q.face_count = gen.u32();
    expect_round_trip(q);
    std::vector<FaceRect> faces(gen.pick(4));
    for (FaceRect& f : faces) {
      f = FaceRect{gen.f32(), gen.f32(), gen.f32(), gen.f32(), gen.f32(), std::nullopt};
      if (gen.coin()) f.eyes = EyeState{gen.f32(), gen.f32()};
    }
    expect_round_trip(faces);
    expect_round_trip(static_cast<Grade>(gen.pick(4)));
    // The cast to 64 bits comes before the subtraction, so a draw of 2 gives -3 and does not wrap
    // to a huge unsigned number. The negation below relies on the same order.
    Edit edit{static_cast<std::int64_t>(gen.u32()) - 5, gen.edit(), gen.coin() ? EditSource::User : EditSource::Propagated,
              std::nullopt};
    if (gen.coin()) edit.source_key_photo_id = -static_cast<std::int64_t>(gen.u32());
    expect_round_trip(edit);
  }
}

TEST(ExifMeta, ExposureValueNeedsAllThreeFactsAboveZero) {
  struct Case {
    std::optional<float> aperture, shutter;
    std::optional<std::uint32_t> iso;
    std::optional<float> ev;
  };
  // The value is log2(aperture² / shutter) less log2(iso / 100). Aperture 16 at 1 s gives
  // log2(256) = 8; ISO 400 takes off 2 and leaves 6; aperture 2 at 0.25 s gives log2(16) = 4. In
  // the last row 256 divided by about 1.4e-45 is beyond the float range, so no value is given.
  const Case cases[] = {
      {16.0f, 1.0f, 100u, 8.0f},
      {16.0f, 1.0f, 400u, 6.0f},
      {2.0f, 0.25f, 100u, 4.0f},
      {16.0f, 0.0f, 100u, std::nullopt},
      {16.0f, -1.0f, 100u, std::nullopt},
      {16.0f, 1.0f, std::nullopt, std::nullopt},
      {16.0f, 1.0f, 0u, std::nullopt},
      {std::nullopt, 1.0f, 100u, std::nullopt},
      {0.0f, 1.0f, 100u, std::nullopt},   // would be −∞
      {-2.0f, 1.0f, 100u, std::nullopt},  // no such aperture
      {16.0f, 1e-45f, 100u, std::nullopt},  // overflows to +∞
  };
  for (const Case& c : cases) {
    ExifMeta exif;
    exif.aperture = c.aperture;
    exif.shutter = c.shutter;
    exif.iso = c.iso;
    EXPECT_EQ(exif.ev100(), c.ev) << c.aperture.value_or(-99) << " " << c.shutter.value_or(-99) << " "
                                  << c.iso.value_or(0);
  }
}

TEST(ExifMeta, ExposureIsTheLightLetInElseTheBias) {
  struct Case {
    std::optional<float> aperture, shutter;
    std::optional<std::uint32_t> iso;
    std::optional<float> bias;
    std::optional<float> exposure;
  };
  // The second row expects log2(4/64) = -4 beside a bias of -2, so taking the bias by mistake
  // would show. A zero counts like a missing fact: with aperture 0 the bias is used, and with ISO
  // 0 and no bias there is no answer.
  const Case cases[] = {
      {8.0f, 1.0f / 100, 100u, std::nullopt, std::log2(1.0f / 64)},  // 1/100 s x 100 / 64
      {8.0f, 1.0f / 25, 100u, -2.0f, std::log2(4.0f / 64)},          // the facts win over the bias
      {8.0f, 1.0f / 25, 400u, std::nullopt, std::log2(16.0f / 64)},
      {8.0f, std::nullopt, 100u, -2.0f, -2.0f},                      // no shutter: the bias
      {0.0f, 1.0f / 25, 100u, 1.0f, 1.0f},
      {8.0f, 1.0f / 25, 0u, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ExifMeta exif;
    exif.aperture = c.aperture;
    exif.shutter = c.shutter;
    exif.iso = c.iso;
    exif.exposure_bias = c.bias;
    const auto got = exif.exposure();
    // This has to be an ASSERT: the expected value is dereferenced below and must be there
    // whenever a value was returned.
    ASSERT_EQ(got.has_value(), c.exposure.has_value()) << c.aperture.value_or(-99) << " " << c.shutter.value_or(-99);
    if (got) {
      EXPECT_NEAR(*got, *c.exposure, 1e-5f);
    }
  }
  // A stop of shutter is a stop of exposure, the other way round from ev100.
  ExifMeta a, b;
  a.aperture = b.aperture = 8.0f;
  a.iso = b.iso = 100;
  a.shutter = 1.0f / 125;
  b.shutter = 1.0f / 250;
  // 1/125 s lets in twice the light of 1/250 s, which is one stop more exposure and one less in
  // ev100; hence the swapped operands in the next check.
  EXPECT_NEAR(*a.exposure() - *b.exposure(), 1.0f, 1e-5f);
  EXPECT_NEAR(*a.exposure() - *b.exposure(), *b.ev100() - *a.ev100(), 1e-5f);
}

TEST(Photo, QualityScoreAnswersTheScoresResultUnchanged) {
  Photo p;
  p.width = 6000;
  p.height = 4000;
  // A score of 7 that is marked as not measured must count for nothing: the expected result is
  // computed with no score at all, and with 6000 x 4000 = 24000000 pixels.
  p.aesthetic = 7.0f;
  p.aesthetic_measured = false;
  const grade::QualityScore s = p.quality_score(grade::ScoreConfig{});
  EXPECT_EQ(s, grade::score(std::nullopt, std::nullopt, 24000000u, nullptr, grade::ScoreConfig{}));
}

TEST(Photo, ItsNameIsItsFilesStemAsWritten) {
  using Path = std::optional<std::string>;
  const std::tuple<Path, Path, std::string> cases[] = {
      {"/card/IMG_1003.CR2", "/card/img_1003.jpg", "IMG_1003"},  // the RAW first
      {std::nullopt, "/card/DSCN0010.JPG", "DSCN0010"},
      {"/card/IMG_1.CR2", std::nullopt, "IMG_1"},
      {std::nullopt, "/card/IMG_0001.TIF", "IMG_0001"},
      {std::nullopt, "/card/archive.tar.jpg", "archive.tar"},  // only the last extension goes
      {std::nullopt, "/card/._IMG_2.JPG", "._IMG_2"},
      {std::nullopt, "/card/Été 1.jpg", "Été 1"},
      {std::nullopt, "/card/IMG_\xFF.jpg", "IMG_\xEF\xBF\xBD"},
      {std::nullopt, "/", ""},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& [raw, jpeg, name] : cases) {
    Photo p;
    p.raw_path = raw;
    p.jpeg_path = jpeg;
    // The pair key differs from both file names, so a name taken from it would fail in each row.
    p.pair_key = "/card/whatever";
    EXPECT_EQ(p.name(), name) << raw.value_or("-") << " " << jpeg.value_or("-");
  }
}

TEST(PhotoRecords, UnreadableStoredColumnIsLoggedNotDropped) {
  // The capture has to be in place before the read, since the warnings are looked up in it
  // afterwards.
  log::ScopedCapture cap;
  EXPECT_FALSE(read_stored<PhotoStats>(12, "stats_json", R"({"p01":0})"));
  EXPECT_TRUE(cap->contains(log::Level::Warn, "lx_core::model", "photo 12: stored stats_json does not read"));
  // The text gives p01 and nothing else, so p50 is the first field found missing. The log carries
  // that reason as well as the photo id and the column name.
  EXPECT_TRUE(cap->contains(log::Level::Warn, "lx_core::model", "missing field `p50`"));
}

}  // namespace
}  // namespace lx_core::model
