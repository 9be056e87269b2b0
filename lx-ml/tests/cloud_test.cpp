#include "lx_ml/cloud.hpp"

#include <gtest/gtest.h>

#include "lx_core/json.hpp"
#include "lx_core/text.hpp"
#include "lx_ml/testing/https_server.hpp"

namespace lx_ml::cloud {
namespace {

using testing::HttpsServer;

constexpr std::string_view kKey = "sk-ant-test-0123456789abcdef";
const std::vector<std::uint8_t> kJpeg{0xff, 0xd8, 0xff, 0xd9};

// The prompt as the service must see it, written out here on its own so a
// slip in the program's copy shows.
constexpr std::string_view kExpectedPrompt =
    R"(Tag this photograph for a photo library. Reply with ONLY a JSON array of 4 to 10 short lowercase keyword tags describing what is actually visible: subjects, setting, notable objects, time of day or lighting, and genre. Be specific where you are confident (\"torii gate\", \"zen garden\") and general where you are not (\"architecture\"). Never guess at things you cannot see. No prose, no code fences.)";

// A reply whose first text block says `answer`.
std::string answer_reply(std::string_view answer) {
  lx_core::json::Value text;
  text.set("type", "text");
  text.set("text", answer);
  lx_core::json::Value thinking;
  thinking.set("type", "thinking");
  thinking.set("thinking", "[\"not\", \"this\"]");
  lx_core::json::Value doc;
  doc.set("id", "msg_1");
  doc.set("content", lx_core::json::Value::Array{thinking, text});
  return lx_core::json::json_text(doc);
}

struct Fake {
  HttpsServer server;
  Service service = service_at(server.url(""), server.options());
  Result<std::vector<std::string>> ask(const std::string& reply, int status = 200, std::string_view model = "") {
    server.route("/v1/messages", testing::Reply::text(reply, status));
    return tag_image(service, kKey, model, kJpeg);
  }
};

std::string header_line(const testing::Received& r, std::string_view name) {
  const std::size_t at = r.head.find(std::string("\r\n") + std::string(name) + ":");
  if (at == std::string::npos) return "<none>";
  const std::size_t end = r.head.find("\r\n", at + 2);
  return r.head.substr(at + 2, end - at - 2);
}

TEST(CloudKeywords, SendsTheRequestByteForByteWithItsThreeHeaders) {
  Fake f;
  auto tags = f.ask(answer_reply(R"(["dog"])"), 200, "  claude-sonnet-5 ");
  ASSERT_TRUE(tags) << tags.error().to_string();
  const auto got = f.server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/messages");
  EXPECT_EQ(got[0].body,
            std::string(R"({"model":"claude-sonnet-5","max_tokens":300,"messages":[{"role":"user","content":[)"
                        R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/2Q=="}},)"
                        R"({"type":"text","text":")") +
                std::string(kExpectedPrompt) + R"("}]}]})");
  EXPECT_EQ(header_line(got[0], "x-api-key"), "x-api-key: " + std::string(kKey));
  EXPECT_EQ(header_line(got[0], "anthropic-version"), "anthropic-version: 2023-06-01");
  EXPECT_EQ(header_line(got[0], "content-type"), "content-type: application/json");
  EXPECT_EQ(kPrompt.size(), 395u);
}

TEST(CloudKeywords, ABlankModelAndAnEmptyPictureAreSentAsTheyShouldBe) {
  EXPECT_TRUE(request_body(" \t ", {}).starts_with(R"({"model":"claude-haiku-4-5","max_tokens":300,)"));
  EXPECT_NE(request_body("", {}).find(R"("data":"")"), std::string::npos);
  // Base64 of each padding length.
  const std::uint8_t bytes[] = {'M', 'a', 'n', 'M', 'a'};
  EXPECT_NE(request_body("m", std::span(bytes, 5)).find(R"("data":"TWFuTWE=")"), std::string::npos);
  EXPECT_NE(request_body("m", std::span(bytes, 4)).find(R"("data":"TWFuTQ==")"), std::string::npos);
  EXPECT_NE(request_body("m", std::span(bytes, 3)).find(R"("data":"TWFu")"), std::string::npos);
}

TEST(CloudKeywords, ReadsTheKeywordsOutOfEachShapeOfAnswer) {
  struct Case {
    const char* what;
    std::string answer;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"code fence", "```json\n[\"Dog\", \" Beach \"]\n```", {"dog", "beach"}},
      {"prose around", "Here you go: [\"sunset\"] Enjoy!", {"sunset"}},
      {"case and blanks", R"(["Sky", " sky ", "ÉTÉ"])", {"sky", "sky", "été"}},
      {"eleven", R"(["a","b","c","d","e","f","g","h","i","j","k"])", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"41 bytes dropped",
       R"(["a","b","c","d","e",")" + std::string(41, 'x') + R"(","f","g","h","i","j",")" + std::string(40, 'y') + R"("])",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
      {"40 bytes after lower-casing", R"([")" + std::string(20, 'x') + "ÀÀÀÀÀÀÀÀÀÀ" + R"("])",
       {std::string(20, 'x') + "àààààààààà"}},
      {"nothing usable", R"(["", "   "])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_reply(answer_reply(c.answer));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CloudKeywords, SaysWhatWasWrongWithAnAnswer) {
  struct Case {
    const char* what;
    std::string body;
    std::string error_start;
  };
  const Case cases[] = {
      {"two arrays", answer_reply(R"(["a"] and ["b"])"), "bad tag json: "},
      {"not texts", answer_reply("[1, 2]"), "bad tag json: invalid type: integer `1`"},
      {"no array", answer_reply("  I cannot see anything.  "), "no tag array in reply: I cannot see anything."},
      {"brackets reversed", answer_reply("] then ["), "no tag array in reply: ] then ["},
      {"no text block", R"({"content":[{"type":"tool_use","id":"x"}]})", "no tag array in reply: "},
      {"no content", R"({"type":"message"})", "bad api response: missing field `content`"},
      {"not json", "<html>", "bad api response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_reply(c.body);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().to_string().starts_with(c.error_start)) << got.error().to_string();
  }
}

TEST(CloudKeywords, FailedStatusesQuoteTheirBodyWithoutTheKey) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {401, R"({"error":"invalid x-api-key"})", R"(api error 401 Unauthorized: {"error":"invalid x-api-key"})"},
      {529, "overloaded", "api error 529: overloaded"},
      {403, "key " + std::string(kKey) + " is not allowed; " + std::string(kKey),
       "api error 403 Forbidden: key [key removed] is not allowed; [key removed]"},
      // A redirect is answered, not followed: the key never reaches another host.
      {302, "elsewhere", "api error 302 Found: elsewhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Fake f;
    testing::Reply reply = testing::Reply::text(c.body, c.status);
    if (c.status == 302) reply.location = f.server.url("/elsewhere");
    f.server.route("/v1/messages", reply);
    auto got = tag_image(f.service, kKey, "", kJpeg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.want);
    EXPECT_EQ(f.server.received().size(), 1u);
  }
}

TEST(CloudKeywords, ALongErrorBodyIsCutOnACharacterBoundaryAfterTheKeyIsGone) {
  Fake f;
  // The key straddles the cut: removed whole before the text is cut.
  std::string body(1010, 'a');
  body += std::string(kKey);
  for (int i = 0; i < 600; ++i) body += "é";
  auto got = f.ask(body, 500);
  ASSERT_FALSE(got);
  const std::string text = got.error().to_string();
  const std::string prefix = "api error 500 Internal Server Error: ";
  ASSERT_TRUE(text.starts_with(prefix));
  EXPECT_LE(text.size() - prefix.size(), kQuotedBodyBytes);
  EXPECT_GE(text.size() - prefix.size(), kQuotedBodyBytes - 1);
  EXPECT_EQ(text.find(kKey.substr(0, 8)), std::string::npos);
  EXPECT_TRUE(lx_core::text::is_utf8(text));
}

TEST(CloudKeywords, AnAnswerEchoingTheKeyLosesIt) {
  Fake f;
  auto got = f.ask(answer_reply("your key is " + std::string(kKey)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "no tag array in reply: your key is [key removed]");
}

TEST(CloudKeywords, ATransportFailureIsAnApiRequestFailure) {
  const Service nowhere = service_at("https://127.0.0.1:1", {});
  auto got = tag_image(nowhere, kKey, "", kJpeg);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().to_string().starts_with("api request failed: ")) << got.error().to_string();
  EXPECT_EQ(got.error().to_string().find(kKey), std::string::npos);
}

}  // namespace
}  // namespace lx_ml::cloud
