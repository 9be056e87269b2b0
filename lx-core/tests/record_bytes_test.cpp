// The bytes of the edit's records, pinned. A stored edit's text is an
// identity (the export check compares it, the render caches key on it), so
// no change to how the records are described may change a written byte:
// seeded edits, holding every member of every record an edit carries (layer
// dials, masks, painted masks, spots, crop, every sub-record) at arbitrary
// finite values, are written and their text compared, as a digest, with what
// the writer gave before.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "lx_core/hash.hpp"
#include "lx_core/model/edit.hpp"
#include "model_fixtures.hpp"

namespace lx_core::model {
namespace {

std::uint64_t digest_of(const std::string& text) {
  hash::SipHasher13 h;
  h.write(text.data(), text.size());
  return h.finish();
}

TEST(RecordBytes, SeededEditsWriteTheBytesTheyAlwaysHave) {
  testing::RecordGen gen(53);
  hash::SipHasher13 all;
  for (int i = 0; i < 200; ++i) {
    const auto text = gen.edit().serialize();
    ASSERT_TRUE(text) << text.error().to_string();
    all.write(text->data(), text->size());
  }
  EXPECT_EQ(all.finish(), 12552812718607380393u);
}

TEST(RecordBytes, BusyAndNeutralEditsAndTheStoredEditKeepTheirBytes) {
  const Edit stored{.photo_id = 7, .params = testing::busy_edit(), .source = EditSource::Propagated,
                    .source_key_photo_id = 3};
  EXPECT_EQ(digest_of(*testing::busy_edit().serialize()), 12238630421162497332u);
  EXPECT_EQ(digest_of(*EditParams{}.serialize()), 15744193780113012715u);
  EXPECT_EQ(digest_of(*json::to_text(stored)), 543444049966985620u);
  EXPECT_EQ(digest_of(*json::to_text(LayerParams{})), 7452721905606761123u);
}

}  // namespace
}  // namespace lx_core::model
