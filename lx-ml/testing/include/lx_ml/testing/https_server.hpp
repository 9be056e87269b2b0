// An HTTPS server on 127.0.0.1 for tests of downloads and cloud requests,
// with its own certificate authority made when it starts. Each path answers
// with a scripted reply: a status, a body given or generated, with or
// without its length, chunked, redirected, stalled or closed early, or a
// body without end.
//
// Every connection is served on its own thread and closed after one
// exchange. The destructor stops everything, stalled connections included.
// The server ignores SIGPIPE for the whole process while it exists (a
// client that goes away mid-body must not end the test).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lx_ml/net.hpp"

namespace lx_ml::testing {

struct Reply {
  int status = 200;
  std::string body;
  // Instead of `body`: this many bytes of pattern_byte(0), pattern_byte(1)...
  std::optional<std::uint64_t> generated;
  // Pattern bytes until the client goes away (no length is announced).
  bool endless = false;
  // Content-Length is sent unless the reply is chunked, endless or this is
  // false (the body then ends with the connection).
  bool announce_length = true;
  bool chunked = false;
  std::optional<std::string> location;  // a Location header (give a 3xx status)
  // Send this many bytes of the body, then nothing until the client goes.
  std::optional<std::uint64_t> stall_after;
  // Send this many bytes of the body, then close the connection.
  std::optional<std::uint64_t> close_after;

  // A plain reply of `body` with its length.
  static Reply text(std::string body, int status = 200) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

// One request as the server read it.
struct Received {
  std::string method;
  std::string path;
  std::string head;  // request line and headers as sent
  std::string body;
};

// The byte at `offset` of a generated body, and the digest of the first
// `size` of them (64 lower-case hexadecimal characters).
std::uint8_t pattern_byte(std::uint64_t offset);
std::string pattern_sha256(std::uint64_t size);
std::string pattern_bytes(std::uint64_t size);

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // What `path` answers from now on. Unknown paths answer 404.
  void route(const std::string& path, Reply reply);
  // The n-th request to `path` gets replies[n], the last one repeated once
  // they are used up (before any route of that path).
  void script(const std::string& path, std::vector<Reply> replies);
  // "https://127.0.0.1:{port}{path}".
  std::string url(std::string_view path) const;
  std::uint16_t port() const;
  // The authority's certificate (PEM), for net::Options::extra_ca_file.
  const std::filesystem::path& ca_file() const;
  // Client options trusting this server, with the library's defaults
  // otherwise.
  net::Options options() const;

  // Requests read so far, in arrival order.
  std::vector<Received> received() const;
  std::size_t requests(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lx_ml::testing
