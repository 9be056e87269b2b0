/*
 * Runs the HTTPS client against a local test server and checks what reaches the caller. A test
 * sets up replies by path, calls fetch with a sink, and compares the head, the pieces of the body
 * and the failure text. The replies cover the ways a body can be framed, redirects, stalls, early
 * closes and bodies that are too long. Cancelling is tried both while data flows and while nothing
 * arrives. The SHA-256 digest is tested at the end against known values.
 */
#include "lx_ml/net.hpp"

#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lx_ml/testing/https_server.hpp"

namespace lx_ml::net {
namespace {

using testing::HttpsServer;
using testing::Reply;

// Everything one fetch reported: the final result, the size of each piece in order of arrival, the
// joined body and how often the head was announced.
struct Got {
  std::expected<Head, Failure> result;
  std::vector<std::size_t> pieces;
  std::string body;
  int heads = 0;
};

// Runs one GET to its end and records every callback. The callbacks hold references to the local
// record, which works because fetch has finished with them when it returns.
Got get(const HttpsServer& server, std::string_view path, Options options, std::function<bool()> cancelled = {}) {
  // The result needs some value before fetch has run; this failure is a placeholder and is
  // overwritten below.
  Got got{std::unexpected(Failure{}), {}, {}, 0};
  Sink sink;
  sink.on_head = [&](const Head&) -> Result<void> {
    ++got.heads;
    return {};
  };
  sink.on_chunk = [&](std::span<const std::uint8_t> bytes) -> Result<void> {
    got.pieces.push_back(bytes.size());
    got.body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
  sink.cancelled = std::move(cancelled);
  got.result = fetch(Request{server.url(path), {}, std::nullopt}, options, sink);
  return got;
}

// Gives the assertions a text in both cases, since reading error() of a successful result is not
// allowed.
std::string failure_text(const Got& got) { return got.result ? "<succeeded>" : got.result.error().text; }

TEST(HttpsClient, BodyArrivesInWholePiecesWhateverTheFraming) {
  HttpsServer server;
  // With pieces of 65536 bytes this is 196608 + 3392 = 200000, so the last piece is a short one.
  constexpr std::uint64_t kSize = 3 * kChunkBytes + 3392;
  struct Case {
    const char* path;
    Reply reply;
    std::optional<std::uint64_t> length;
  };
  // The same body is sent with an announced length, in chunked coding, and ended by closing the
  // connection. Only the first can report a length; the other two give nullopt.
  Reply announced;
  announced.generated = kSize;
  Reply chunked = announced;
  chunked.chunked = true;
  Reply until_close = announced;
  until_close.announce_length = false;
  const Case cases[] = {
      {"/announced", announced, kSize},
      {"/chunked", chunked, std::nullopt},
      {"/until-close", until_close, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server.route(c.path, c.reply);
    const Got got = get(server, c.path, server.options());
    ASSERT_TRUE(got.result) << failure_text(got);
    EXPECT_EQ(got.result->status, 200);
    EXPECT_EQ(got.result->length, c.length);
    EXPECT_EQ(got.heads, 1);
    // Pieces are cut to full size whatever the network delivered, and only the rest at the end may
    // be shorter.
    EXPECT_EQ(got.pieces, (std::vector<std::size_t>{kChunkBytes, kChunkBytes, kChunkBytes, 3392}));
    EXPECT_EQ(got.body, testing::pattern_bytes(kSize));
  }
}

TEST(HttpsClient, EmptyBodyStillHasAHead) {
  HttpsServer server;
  server.route("/empty", Reply{});
  const Got got = get(server, "/empty", server.options());
  ASSERT_TRUE(got.result) << failure_text(got);
  EXPECT_EQ(got.heads, 1);
  // A length of 0 was announced, which differs from an unknown length. The head callback still
  // runs, the piece callback does not.
  EXPECT_EQ(got.result->length, 0u);
  EXPECT_TRUE(got.pieces.empty());
}

TEST(HttpsClient, RefusalsNameTheirCause) {
  HttpsServer server;
  Reply missing;
  missing.status = 404;
  missing.body = "nothing here";
  server.route("/missing", missing);
  Reply to_http;
  to_http.status = 302;
  // The target is this same server under plain http, so the refusal turns on the scheme and not on
  // an unreachable host.
  to_http.location = "http://127.0.0.1:" + std::to_string(server.port()) + "/plain";
  server.route("/to-http", to_http);
  Reply loop;
  loop.status = 302;
  loop.location = server.url("/loop");
  server.route("/loop", loop);
  Reply closed;
  closed.generated = 200000;
  // The connection ends after 70000 of the 200000 announced bytes. The missing rest must give an
  // error, not a short success.
  closed.close_after = 70000;
  server.route("/closed", closed);

  struct Case {
    const char* path;
    const char* text;
  };
  const Case cases[] = {
      {"/missing", "HTTP status 404 for https://127.0.0.1:"},
      {"/to-http", "http"},
      {"/loop", "Maximum (5) redirects followed"},
      {"/closed", "transfer closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Got got = get(server, c.path, server.options());
    ASSERT_FALSE(got.result);
    EXPECT_NE(failure_text(got).find(c.text), std::string::npos) << failure_text(got);
    // `stopped` is set when the caller ends the transfer, as in the cancelling test; these
    // failures come from the transfer itself.
    EXPECT_FALSE(got.result.error().stopped);
  }
  EXPECT_EQ(server.requests("/loop"), 6u) << "the first request and five redirects";
  EXPECT_EQ(server.requests("/plain"), 0u);
}

TEST(HttpsClient, RedirectsFollowWithinHttps) {
  HttpsServer server;
  Reply file;
  file.body = "model bytes";
  server.route("/file", file);
  Reply moved;
  moved.status = 301;
  moved.location = server.url("/file");
  server.route("/moved", moved);
  const Got got = get(server, "/moved", server.options());
  ASSERT_TRUE(got.result) << failure_text(got);
  EXPECT_EQ(got.body, "model bytes");
  // The head carries the address that finally answered, not the one first asked for.
  EXPECT_EQ(got.result->url, server.url("/file"));
}

TEST(HttpsClient, OnlyHttpsIsEverAsked) {
  HttpsServer server;
  Sink sink;
  auto r = fetch(Request{"http://127.0.0.1:" + std::to_string(server.port()) + "/file", {}, std::nullopt},
                 server.options(), sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "only https addresses are fetched, not http://127.0.0.1:" + std::to_string(server.port()) +
                                "/file");
  // The scheme is checked before anything is sent, so the server has seen no request at all.
  EXPECT_TRUE(server.received().empty());
}

TEST(HttpsClient, AServerOutsideTheTrustedRootsIsRefused) {
  HttpsServer server;
  server.route("/file", Reply::text("x"));
  const Got got = get(server, "/file", Options{});  // the test authority is not added
  ASSERT_FALSE(got.result);
  EXPECT_TRUE(got.pieces.empty());
}

TEST(HttpsClient, StalledAndEndlessTransfersAreCutOff) {
  HttpsServer server;
  Reply stall;
  stall.generated = 1 << 20;
  // The server sends 1000 bytes of the announced 1 MiB and then falls silent with the connection
  // open, so only the speed limit can end the transfer.
  stall.stall_after = 1000;
  server.route("/stall", stall);
  Reply endless;
  endless.endless = true;
  server.route("/endless", endless);

  Options slow = server.options();
  // Shortened to one second so that the test need not wait out the default limit.
  slow.low_speed_time = std::chrono::seconds(1);
  const Got stalled = get(server, "/stall", slow);
  ASSERT_FALSE(stalled.result);
  EXPECT_NE(failure_text(stalled).find("too slow"), std::string::npos) << failure_text(stalled);

  Options capped = server.options();
  capped.max_body_bytes = 5 * kChunkBytes;
  const Got cut = get(server, "/endless", capped);
  ASSERT_FALSE(cut.result);
  EXPECT_EQ(failure_text(cut), "the body is longer than 327680 bytes");
  // The endless body announces no total, so bytes are counted as they come. Exactly the permitted
  // 5 * 65536 = 327680 bytes reach the sink before the failure.
  EXPECT_EQ(cut.body.size(), 5 * kChunkBytes);

  Reply announced_too_long;
  // 400000 is above the cap of 327680 and is known from the head, so this body is refused before
  // the sink hears of it.
  announced_too_long.generated = 400000;
  server.route("/long", announced_too_long);
  const Got long_one = get(server, "/long", capped);
  ASSERT_FALSE(long_one.result);
  EXPECT_EQ(failure_text(long_one), "the body is longer than 327680 bytes");
  EXPECT_EQ(long_one.heads, 0) << "refused on its announced length";
}

TEST(HttpsClient, CancellingStopsBetweenPiecesAndWhileWaiting) {
  HttpsServer server;
  Reply big;
  // 64 pieces are far more than the two that are let through, so the body cannot end before the
  // cancel takes effect.
  big.generated = 64 * kChunkBytes;
  server.route("/big", big);
  std::size_t pieces = 0;
  Sink sink;
  sink.on_chunk = [&](std::span<const std::uint8_t>) -> Result<void> {
    ++pieces;
    return {};
  };
  sink.cancelled = [&] { return pieces >= 2; };
  auto r = fetch(Request{server.url("/big"), {}, std::nullopt}, server.options(), sink);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().stopped);
  EXPECT_EQ(r.error().stopped->to_string(), "cancelled");
  EXPECT_EQ(pieces, 2u) << "asked before every piece";

  Reply stall;
  stall.generated = 1 << 20;
  // Ten bytes do not fill a piece. The cancel question therefore has to be asked while waiting
  // too, not just when a piece is ready.
  stall.stall_after = 10;
  server.route("/stall", stall);
  // Written by the second thread and read by the cancel callback during the fetch, hence atomic.
  std::atomic<bool> cancel{false};
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  const Got stalled = get(server, "/stall", server.options(), [&] { return cancel.load(); });
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // was not joined ends the program.
  later.join();
  ASSERT_FALSE(stalled.result);
  ASSERT_TRUE(stalled.result.error().stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "not held until the stall limit";
}

TEST(HttpsClient, PostSendsItsBodyAndHeaders) {
  HttpsServer server;
  server.route("/v1/messages", Reply::text(R"({"ok":true})"));
  // No head callback is set; an empty one is skipped.
  Sink sink;
  std::string answer;
  sink.on_chunk = [&](std::span<const std::uint8_t> b) -> Result<void> {
    answer.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  };
  // A request that carries a body goes out as POST, and the body and header arrive as given.
  auto r = fetch(Request{server.url("/v1/messages"), {{"content-type", "application/json"}}, R"({"q":1})"},
                 server.options(), sink);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(answer, R"({"ok":true})");
  const auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"q":1})");
  EXPECT_NE(got[0].head.find("content-type: application/json"), std::string::npos) << got[0].head;
}

TEST(Sha256, KnownDigests) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [text, digest] : cases) {
    Sha256 d;
    // Fed in uneven parts: the digest is of the whole.
    for (std::size_t at = 0; at < text.size(); at += 7777) {
      const std::size_t n = std::min<std::size_t>(7777, text.size() - at);
      d.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data() + at), n));
    }
    EXPECT_EQ(d.finish_hex(), digest);
  }
  // Ties the server helper's digest to the bytes it generates, as other tests may compare
  // downloads with it.
  EXPECT_EQ(testing::pattern_sha256(12345), [] {
    Sha256 d;
    const std::string bytes = testing::pattern_bytes(12345);
    d.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return d.finish_hex();
  }());
}

}  // namespace
}  // namespace lx_ml::net
