// Cloud keywords: one photograph's mid-size JPEG sent to the outside
// vision-language service (the Anthropic Messages API) with a fixed
// instruction, and its answer read as a short list of lower-case keywords.
//
// Design note. The user's key is a secret. It is sent only in the
// "x-api-key" header of the one request, never logged, and it appears in no
// error text: every occurrence of it in a failure's text (a service that
// quotes it back, say) is replaced before the error leaves tag_image. The
// request follows no redirect (the header would go to the new host) and the
// HTTPS client never runs verbose, so the header stays out of diagnostics.
// The service's address is a constant of the build; only tests replace it,
// in code, with their own server and its authority.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lx_ml/error.hpp"
#include "lx_ml/net.hpp"

namespace lx_ml::cloud {

inline constexpr std::string_view kDefaultModel = "claude-haiku-4-5";
inline constexpr std::string_view kApiVersion = "2023-06-01";
inline constexpr int kMaxTokens = 300;
inline constexpr std::size_t kMaxKeywords = 10;
inline constexpr std::size_t kMaxKeywordBytes = 40;
// How much of a failed reply's body an error quotes.
inline constexpr std::size_t kQuotedBodyBytes = 1024;
// What stands in an error text where the key was.
inline constexpr std::string_view kKeyRedacted = "[key removed]";

inline constexpr std::string_view kPrompt =
    "Tag this photograph for a photo library. Reply with ONLY a JSON array of 4 to 10 short lowercase keyword tags "
    "describing what is actually visible: subjects, setting, notable objects, time of day or lighting, and genre. Be "
    "specific where you are confident (\"torii gate\", \"zen garden\") and general where you are not "
    "(\"architecture\"). Never guess at things you cannot see. No prose, no code fences.";

// Where requests go and how the client is set up.
struct Service {
  std::string base;  // "https://host[:port]", no trailing slash
  net::Options net;
};

// The service of this build: its HTTPS address, a 60-second limit on each
// whole exchange, no redirects, error replies read.
Service service();
// The same client rules towards another address (tests: their own server,
// trusting its authority).
Service service_at(std::string base, net::Options options);

// The request body sent for `jpeg` (compact JSON).
std::string request_body(std::string_view model, std::span<const std::uint8_t> jpeg);
// The keywords of a successful reply's body.
Result<std::vector<std::string>> read_reply(std::string_view body);

// One exchange with the service: the keywords (at most 10, trimmed,
// lower-cased, 1 to 40 bytes each, in the service's order), or a Message
// error saying what failed.
Result<std::vector<std::string>> tag_image(std::string_view api_key, std::string_view model,
                                           std::span<const std::uint8_t> jpeg);
// `cancelled`, asked while the exchange waits, abandons it ("api request
// failed: cancelled").
Result<std::vector<std::string>> tag_image(const Service& service, std::string_view api_key, std::string_view model,
                                           std::span<const std::uint8_t> jpeg,
                                           const std::function<bool()>& cancelled = {});

}  // namespace lx_ml::cloud
