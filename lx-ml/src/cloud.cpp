/*
 * Sends a JPEG to the Messages API and turns the model's answer into a list of lower-case
 * keywords. tag_image leads: exchange posts what request_body builds, gathers the reply and passes
 * a good one to read_reply. The Service they share holds the base address and the transfer
 * options. Failures come back as error texts.
 */
#include "lx_ml/cloud.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "lx_core/json_record.hpp"
#include "lx_core/text.hpp"

namespace lx_ml::cloud {
namespace {

// The Messages API of the service this build talks to.
constexpr std::string_view kServiceBase = "https://api.anthropic.com";
// Joined to the base as it is, so a base should not end in a slash.
constexpr std::string_view kPath = "/v1/messages";
// A reply is a few hundred tokens; anything far larger is not one.
constexpr std::uint64_t kMaxReplyBytes = 4 * 1024 * 1024;

// The parts of a reply that are read.
struct Block {
  std::string type;
  std::string text;
};
struct ReplyBody {
  std::vector<Block> content;
};

}  // namespace
}  // namespace lx_ml::cloud

// Specialisations must stand outside lx_ml and before from_text<ReplyBody> is used, hence the
// namespaces close above and open again below.
template <>
struct lx_core::json::Describe<lx_ml::cloud::Block> {
  using R = lx_ml::cloud::Block;
  static constexpr std::string_view name = "Block";
  static constexpr auto fields = std::tuple{json::field("type", &R::type).req(), json::field("text", &R::text)};
};
template <>
struct lx_core::json::Describe<lx_ml::cloud::ReplyBody> {
  using R = lx_ml::cloud::ReplyBody;
  static constexpr std::string_view name = "ReplyBody";
  static constexpr auto fields = std::tuple{json::field("content", &R::content).req()};
};

namespace lx_ml::cloud {
namespace {

// Three bytes become four characters, rounded up: 4 bytes give 4 x ((4 + 2) / 3) = 8, the last two
// of them padding.
std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // Whole input in one block: standard alphabet, '=' padding, no line breaks.
  std::size_t written = 0;
  // The step must stay a multiple of 3, or padding would appear in the middle of the text.
  constexpr std::size_t kStep = 3 * 1024 * 1024;  // EVP_EncodeBlock takes an int length
  for (std::size_t at = 0; at < bytes.size(); at += kStep) {
    const std::size_t n = std::min(kStep, bytes.size() - at);
    // EVP_EncodeBlock also writes a NUL that it does not count. The next piece overwrites it;
    // after the last it falls on the string's own terminator.
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        bytes.data() + at, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

// The search resumes behind each replacement, so a `with` containing `what` is not replaced again.
// An empty `what` would match everywhere and the loop would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size())
    text.replace(at, what.size(), with);
}

Result<std::vector<std::string>> exchange(const Service& service, std::string_view api_key, std::string_view model,
                                          std::span<const std::uint8_t> jpeg, const std::function<bool()>& cancelled) {
  net::Request request;
  request.url = service.base + std::string(kPath);
  request.headers = {{"x-api-key", std::string(api_key)},
                     {"anthropic-version", std::string(kApiVersion)},
                     {"content-type", "application/json"}};
  request.post_body = request_body(model, jpeg);

  std::string body;
  net::Sink sink;
  sink.cancelled = cancelled;
  // Pieces are gathered whatever the status, as the error below quotes the body. `body` is held by
  // reference, so the sink must not outlive this call.
  sink.on_chunk = [&](std::span<const std::uint8_t> piece) -> Result<void> {
    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  };
  auto head = net::fetch(request, service.net, sink);
  if (!head) return std::unexpected(Error::message(fmt::format("api request failed: {}", head.error().text)));
  if (head->status < 200 || head->status > 299) {
    std::string quoted = lx_core::text::utf8_lossy(body);
    // The key out first, then the cut: no part of it can survive the cut.
    replace_all(quoted, api_key, kKeyRedacted);
    quoted = std::string(lx_core::text::cut_to_bytes(quoted, kQuotedBodyBytes));
    const std::string_view reason = net::reason_phrase(head->status);
    const std::string status =
        reason.empty() ? std::to_string(head->status) : fmt::format("{} {}", head->status, reason);
    return std::unexpected(Error::message(fmt::format("api error {}: {}", status, quoted)));
  }
  return read_reply(body);
}

}  // namespace

Service service() {
  net::Options options;
  options.total_timeout = std::chrono::seconds(60);
  return service_at(std::string(kServiceBase), options);
}

// Overrides the caller's redirect, status and size settings, since exchange judges the status
// itself and keeps the whole reply in memory. A timeout already set is kept.
Service service_at(std::string base, net::Options options) {
  options.follow_redirects = false;
  options.any_status = true;
  options.max_body_bytes = kMaxReplyBytes;
  if (!options.total_timeout) options.total_timeout = std::chrono::seconds(60);
  return Service{std::move(base), std::move(options)};
}

// One user message with the image first and the prompt after it. A blank model name becomes
// kDefaultModel. The writer calls depend on their order: each key takes the value written next.
std::string request_body(std::string_view model, std::span<const std::uint8_t> jpeg) {
  std::string_view trimmed = lx_core::text::trim(model);
  if (trimmed.empty()) trimmed = kDefaultModel;
  lx_core::json::Writer w;
  w.begin_object();
  w.key("model");
  w.string(trimmed);
  w.key("max_tokens");
  w.integer(kMaxTokens);
  w.key("messages");
  w.begin_array();
  w.begin_object();
  w.key("role");
  w.string("user");
  w.key("content");
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("image");
  w.key("source");
  w.begin_object();
  w.key("type");
  w.string("base64");
  w.key("media_type");
  w.string("image/jpeg");
  w.key("data");
  w.string(base64(jpeg));
  w.end_object();
  w.end_object();
  w.begin_object();
  w.key("type");
  w.string("text");
  w.key("text");
  w.string(kPrompt);
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();  // nothing in it can fail
  return text ? std::move(*text) : std::string();
}

// Only the first text block counts. An answer of `Tags: ["Dog", " Beach ", ""]` gives dog and
// beach.
Result<std::vector<std::string>> read_reply(std::string_view body) {
  auto reply = lx_core::json::from_text<ReplyBody>(body);
  if (!reply) return std::unexpected(Error::message(fmt::format("bad api response: {}", reply.error().to_string())));
  // A view into `reply`, which must outlive it.
  std::string_view answer;
  for (const Block& b : reply->content)
    if (b.type == "text") {
      answer = lx_core::text::trim(b.text);
      break;
    }
  const std::size_t open = answer.find('[');
  const std::size_t close = answer.rfind(']');
  // The last test also refuses a ] that stands before the only [.
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open)
    return std::unexpected(Error::message(fmt::format("no tag array in reply: {}", answer)));
  auto list = lx_core::json::from_text<std::vector<std::string>>(answer.substr(open, close - open + 1));
  if (!list) return std::unexpected(Error::message(fmt::format("bad tag json: {}", list.error().to_string())));
  std::vector<std::string> out;
  for (const std::string& item : *list) {
    std::string word = lx_core::text::to_lower(lx_core::text::trim(item));
    // The limit is in bytes, not letters, and a word over it is dropped whole, not cut.
    if (word.empty() || word.size() > kMaxKeywordBytes) continue;
    out.push_back(std::move(word));
    // Counted after the filter, so dropped entries use up none of the limit.
    if (out.size() == kMaxKeywords) break;
  }
  return out;
}

Result<std::vector<std::string>> tag_image(std::string_view api_key, std::string_view model,
                                           std::span<const std::uint8_t> jpeg) {
  return tag_image(service(), api_key, model, jpeg);
}

// The body quoted by exchange has already lost the key; the pass here covers the other errors,
// such as read_reply quoting an answer.
Result<std::vector<std::string>> tag_image(const Service& service, std::string_view api_key, std::string_view model,
                                           std::span<const std::uint8_t> jpeg, const std::function<bool()>& cancelled) {
  auto tags = exchange(service, api_key, model, jpeg, cancelled);
  if (!tags) {
    // Whatever the failure quotes (a reply, an answer, the client's text),
    // the key leaves here in none of it.
    std::string text = tags.error().to_string();
    replace_all(text, api_key, kKeyRedacted);
    return std::unexpected(Error::message(std::move(text)));
  }
  return tags;
}

}  // namespace lx_ml::cloud
