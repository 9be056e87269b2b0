/*
 * Checks the page built into the program: the files it holds, that each unpacks to its recorded
 * size, and the text of its content policy. find_file looks an entry up by path and unpack expands
 * its Brotli data, refusing what does not match.
 */
#include "quillmere_lib/shell/page.hpp"

#include <gtest/gtest.h>

namespace quillmere_lib::shell {
namespace {

TEST(EmbeddedPage, HoldsOneDocumentOneModuleAndOneStyleSheetThatItNames) {
  const auto files = embedded_files();
  ASSERT_EQ(files.size(), 3u);
  const EmbeddedFile* index = find_file(files, "index.html");
  ASSERT_NE(index, nullptr);
  // Both short forms lead to the very same entry; an unknown path gives null, not the index.
  EXPECT_EQ(find_file(files, "/"), index);
  EXPECT_EQ(find_file(files, ""), index);
  EXPECT_EQ(find_file(files, "/nope.js"), nullptr);
  const auto html = unpack(*index);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find("<script>"), std::string::npos);  // the inline start-up script
  int scripts = 0, sheets = 0;
  for (const EmbeddedFile& f : files) {
    if (f.path == "/index.html") continue;
    EXPECT_TRUE(f.path.starts_with("/assets/")) << f.path;
    EXPECT_NE(html->find(f.path), std::string::npos) << "the document names " << f.path;
    const auto body = unpack(f);
    ASSERT_TRUE(body) << f.path;
    EXPECT_EQ(body->size(), f.size);
    scripts += f.content_type == "text/javascript";
    sheets += f.content_type == "text/css";
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(sheets, 1);
  EXPECT_TRUE(embedded_script_hash().starts_with("'sha256-"));
}

TEST(EmbeddedPage, DamagedDataIsRefusedNotServed) {
  const EmbeddedFile& real = *find_file(embedded_files(), "/index.html");
  std::vector<unsigned char> damaged(real.brotli.begin(), real.brotli.end());
  // Half a stream ends too early; the second entry below has whole data but claims one byte more
  // than it unpacks to.
  damaged.resize(damaged.size() / 2);
  EXPECT_FALSE(unpack(EmbeddedFile{real.path, real.content_type, real.size, damaged}));
  EXPECT_FALSE(unpack(EmbeddedFile{real.path, real.content_type, real.size + 1, real.brotli}));
}

TEST(EmbeddedPage, PolicyLetsNothingLeaveThePageButPhotoRequests) {
  // The hash in script-src is what lets the inline start-up script run; inline scripts without a
  // listed hash stay blocked.
  EXPECT_EQ(content_security_policy("'sha256-abc='"),
            "default-src 'none'; script-src 'self' 'sha256-abc='; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' photo: data: blob:; connect-src photo:; font-src 'self'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
}

}  // namespace
}  // namespace quillmere_lib::shell
