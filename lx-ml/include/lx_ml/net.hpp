// A small HTTPS client (libcurl over OpenSSL) for model downloads and cloud
// requests, and the SHA-256 digest downloads are checked with.
//
// Design note. Everything that decides where bytes come from is set here in
// code: only https addresses are fetched (redirects too, at most 5),
// certificates and host names are always verified against the system's
// roots (plus one extra CA file a caller may add in code), no proxy or other
// setting is taken from the environment, and nothing is read from the
// settings. A transfer that cannot connect within the connect time-out, or
// that moves fewer than low_speed_bytes for low_speed_time, is abandoned,
// so a stuck server cannot hold a job for ever.
//
// The body reaches the caller in pieces of exactly kChunkBytes (the last
// one may be shorter), whatever sizes the transport delivers, so that
// progress reports and writes do not depend on the network's timing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lx_ml/error.hpp"

namespace lx_ml::net {

inline constexpr std::size_t kChunkBytes = 64 * 1024;

struct Options {
  // A PEM file of certificates trusted besides the system's roots (the tests'
  // own authority). Set in code only.
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::milliseconds connect_timeout{30'000};
  // Abandon a transfer that moves fewer than low_speed_bytes per second for
  // low_speed_time (libcurl counts whole seconds).
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // The whole request, connection to last byte; none for downloads.
  std::optional<std::chrono::milliseconds> total_timeout;
  // A body longer than this is cut off with an error.
  std::optional<std::uint64_t> max_body_bytes;
  long max_redirects = 5;
  // False: a redirect is not followed but answered like any other response
  // (a request carrying a secret header must not take it to another host).
  bool follow_redirects = true;
  // True: a final status of 400 or more is no failure; its head and body
  // reach the sink like any other, and the caller judges the status.
  bool any_status = false;
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // never logged
  std::optional<std::string> post_body;                       // POST when set, else GET
};

// The final response's head, after redirects.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> length;  // the announced length when it is exact
  std::string url;                      // where the body came from
};

// What receives a response. Either callback may stop the transfer by
// answering an error, which the request then answers.
struct Sink {
  // Once, before the first piece of the body (also for an empty one), for a
  // final response with a status below 400 (any status with any_status).
  std::function<Result<void>(const Head&)> on_head;
  // Each piece of the body, in order.
  std::function<Result<void>(std::span<const std::uint8_t>)> on_chunk;
  // Asked between pieces and while waiting for the server: true stops the
  // transfer with Error::message("cancelled").
  std::function<bool()> cancelled;
};

// Why a request failed: the transport's (or the status's) own text, or the
// error a sink callback stopped it with.
struct Failure {
  std::string text;
  std::optional<Error> stopped;
};

// Sends the request and streams the response into `sink`. A status of 400
// or more fails with "HTTP status {status} for {url}"; an address that is
// not https fails with "only https addresses are fetched, not {url}" before
// anything is sent; a body beyond max_body_bytes fails with "the body is
// longer than {n} bytes".
std::expected<Head, Failure> fetch(const Request& request, const Options& options, const Sink& sink);

// The reason phrase of an HTTP status ("Unauthorized" for 401), from the
// standard's table: HTTP/2 carries none on the wire. Empty for a code the
// table does not name.
std::string_view reason_phrase(long status) noexcept;

// Streaming SHA-256 (OpenSSL EVP).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything added, as 64 lower-case hexadecimal characters.
  // Ends the digest; add nothing afterwards.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lx_ml::net
