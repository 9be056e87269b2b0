/*
 * Answers HTTPS requests from replies kept per path, using OpenSSL both for a certificate chain
 * made in memory and for the connections. One thread accepts connections and starts a thread for
 * each, which does the handshake, reads one request, picks the reply and records the request under
 * the mutex, then writes the reply without the lock. Generated bodies are cut from one fixed
 * pseudo-random table that the pattern functions read too. An atomic flag, polled while waiting
 * and checked between writes, ends the threads once the destructor sets it.
 */
#include "lx_ml/testing/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace lx_ml::testing {

namespace {

// The pattern repeats every kPeriod bytes: a prime, so it never lines up
// with the 64 KiB pieces a client gathers and a shifted piece shows.
constexpr std::uint64_t kPeriod = 65521;
constexpr std::size_t kBlock = 64 * 1024;

const std::vector<std::uint8_t>& pattern_table() {
  // One period, then one block more, so any block can be sent from one
  // offset without wrapping.
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(kPeriod + kBlock);
    // The start value is fixed, so every process makes the same bytes, and it must not be 0: the
    // xor and shift steps below would keep a zero state at zero.
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      t[i] = static_cast<std::uint8_t>(x >> 24);
    }
    std::copy_n(t.begin(), kBlock, t.begin() + kPeriod);
    return t;
  }();
  return table;
}

// Takes the oldest entry of this thread's OpenSSL error queue as the reason, so call it straight
// after the OpenSSL call that failed.
[[noreturn]] void fail(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  throw std::runtime_error("test HTTPS server: " + what + ": " + text);
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// The context names both certificates because some values are computed from them: "hash" reads the
// subject's key, "keyid:always" the issuer's identifier. X509_add_ext stores a copy, so the
// extension made here is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail(fmt::format("extension {}", value));
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed certificate, and issuer_key must then be the certificate's own
// key. The signature covers all other fields, so signing stays the last step.
Cert make_cert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients compare the address in the URL with this entry, so it must match the host that url()
    // writes.
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    // Copied from the issuer's subject key identifier, so the authority must already carry that
    // extension when the leaf is made.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) <= 0) fail("signing");
  return cert;
}

std::string_view reason(int status) {
  const std::string_view r = net::reason_phrase(status);
  return r.empty() ? std::string_view("Status") : r;
}

}  // namespace

std::uint8_t pattern_byte(std::uint64_t offset) { return pattern_table()[offset % kPeriod]; }

std::string pattern_bytes(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>(pattern_byte(i));
  return out;
}

// Hashes straight from the table in steps of at most kBlock, so large sizes need no buffer: 100000
// bytes are taken as 65536 from offset 0, then 34464 from table offset 15.
std::string pattern_sha256(std::uint64_t size) {
  const auto& t = pattern_table();
  net::Sha256 digest;
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at));
    digest.update(std::span<const std::uint8_t>(t.data() + at % kPeriod, n));
    at += n;
  }
  return digest.finish_hex();
}

// The constructor sets the context, listener, port and file name before the acceptor starts, and
// they stay unchanged while threads run, so they are read without a lock. The mutex guards routes,
// scripts, received and connections.
struct HttpsServer::Impl {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  std::uint16_t port = 0;
  std::filesystem::path ca_file;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mutex;
  std::map<std::string, Reply, std::less<>> routes;
  std::map<std::string, std::vector<Reply>, std::less<>> scripts;
  std::vector<Received> received;
  // Threads stay here after their exchange is over; the destructor joins them.
  std::vector<std::thread> connections;
  struct sigaction previous_pipe {};

  // Waits until `fd` can be read or the server stops; false when stopping.
  bool wait_readable(int fd) const {
    while (!stopping.load()) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit bounds how long a waiting thread takes to notice `stopping`. A hang-up
      // also counts as readable, and the read that follows reports it.
      const int r = ::poll(&p, 1, 50);
      if (r > 0) return true;
    }
    return false;
  }

  // False means the reply is over: the server is stopping, the client has gone, or a send ran into
  // the socket's time limit. The cap on each write keeps the length within the int that SSL_write
  // takes.
  bool write_all(SSL* ssl, const void* data, std::size_t n) const {
    const auto* bytes = static_cast<const char*>(data);
    while (n > 0) {
      if (stopping.load()) return false;
      const int w = SSL_write(ssl, bytes, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (w <= 0) return false;
      bytes += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // Sends `n` body bytes starting at `from`, chunk-framed when asked.
  bool send_body(SSL* ssl, const Reply& reply, std::uint64_t from, std::uint64_t n) const {
    const auto& table = pattern_table();
    const bool generated = reply.generated || reply.endless;
    // With n = 0 nothing is written, not even a chunk header, since a chunk of size 0 would end
    // the body. A full block is framed as "10000" in hexadecimal; the closing chunk is left to
    // respond().
    for (std::uint64_t at = from; at < from + n;) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, from + n - at));
      const void* data = generated ? static_cast<const void*>(table.data() + at % kPeriod)
                                   : static_cast<const void*>(reply.body.data() + at);
      if (reply.chunked) {
        const std::string size = fmt::format("{:x}\r\n", step);
        if (!write_all(ssl, size.data(), size.size())) return false;
      }
      if (!write_all(ssl, data, step)) return false;
      if (reply.chunked && !write_all(ssl, "\r\n", 2)) return false;
      at += step;
    }
    return true;
  }

  // Owns `fd` and closes it itself, as SSL_free does not close a descriptor given by SSL_set_fd. A
  // client that refuses the certificate during the handshake leaves no entry in `received`.
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) exchange(ssl, fd);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

  void exchange(SSL* ssl, int fd) {
    // The request: its head, then a body of its Content-Length.
    std::string text;
    // Holds the largest plaintext of one TLS record, so a read leaves no decrypted bytes inside
    // OpenSSL, where poll could not see them.
    char buffer[16 * 1024];
    std::size_t head_end = std::string::npos;
    while ((head_end = text.find("\r\n\r\n")) == std::string::npos) {
      if (text.size() > 64 * 1024 || !wait_readable(fd)) return;
      const int r = SSL_read(ssl, buffer, sizeof buffer);
      if (r <= 0) {
        // The socket had bytes but no complete application data yet, such as part of a record, so
        // wait again.
        if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) continue;
        return;
      }
      text.append(buffer, static_cast<std::size_t>(r));
    }
    Received got;
    // Keeps the line end of the last header and drops the blank line. Bytes read past it already
    // belong to the body.
    got.head = text.substr(0, head_end + 2);
    got.body = text.substr(head_end + 4);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the path "/a". A query string stays
    // in the path, so a route must include it.
    const std::size_t sp1 = got.head.find(' ');
    const std::size_t sp2 = got.head.find(' ', sp1 + 1);
    got.method = got.head.substr(0, sp1);
    got.path = got.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string lower = got.head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Header names ignore case, hence the lower-case copy. The 17 skips the line break and
    // "content-length:"; strtoull skips the blanks after it.
    if (const std::size_t cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) {
      const std::size_t want = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
      while (got.body.size() < want) {
        if (!wait_readable(fd)) return;
        const int r = SSL_read(ssl, buffer, sizeof buffer);
        if (r <= 0) return;
        got.body.append(buffer, static_cast<std::size_t>(r));
      }
    }
    Reply reply;
    {
      std::lock_guard lock(mutex);
      auto it = routes.find(got.path);
      auto script = scripts.find(got.path);
      if (script != scripts.end() && !script->second.empty()) {
        // Counted before this request is added, so the first gets index 0; with three replies the
        // fifth request has 4 earlier ones and gets index 2. Requests to the path from before
        // script() was called count as well.
        const auto earlier = static_cast<std::size_t>(
            std::count_if(received.begin(), received.end(), [&](const Received& r) { return r.path == got.path; }));
        reply = script->second[std::min(earlier, script->second.size() - 1)];
      } else if (it != routes.end()) {
        reply = it->second;
      } else {
        reply.status = 404;
        reply.body = "no route " + got.path;
      }
      // Recorded before the reply is sent, so a client that has its answer will find its request
      // in received().
      received.push_back(std::move(got));
    }
    respond(ssl, fd, reply);
  }

  void respond(SSL* ssl, int fd, const Reply& reply) {
    const std::uint64_t size = reply.generated ? *reply.generated : reply.body.size();
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason(reply.status));
    if (reply.location) head += "Location: " + *reply.location + "\r\n";
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (reply.announce_length && !reply.endless) {
      head += fmt::format("Content-Length: {}\r\n", size);
    }
    head += "Connection: close\r\n\r\n";
    if (!write_all(ssl, head.data(), head.size())) return;

    if (reply.endless) {
      for (std::uint64_t at = 0; send_body(ssl, reply, at, kBlock); at += kBlock) {
      }
      return;
    }
    // Content-Length still gives the full size: 10 bytes with stall_after 4 announce 10 and send
    // 4. A limit beyond the size sends everything.
    const std::uint64_t first = std::min<std::uint64_t>(size, reply.stall_after.value_or(reply.close_after.value_or(size)));
    if (!send_body(ssl, reply, 0, first)) return;
    if (reply.close_after) return;
    if (reply.stall_after) {
      // Nothing more until the client gives up (or the server stops).
      char sink[256];
      // Reading, rather than sleeping, is what reveals that the client has closed.
      while (wait_readable(fd)) {
        if (SSL_read(ssl, sink, sizeof sink) <= 0) return;
      }
      return;
    }
    // Reached only after the whole body, so a chunked reply that was cut short lacks its end mark.
    if (reply.chunked) write_all(ssl, "0\r\n\r\n", 5);
  }

  void accept_loop() {
    while (wait_readable(listener)) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      // A client that stops talking (or reading) cannot hold the server.
      timeval limit{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::lock_guard lock(mutex);
      connections.emplace_back([this, fd] { serve(fd); });
    }
  }
};

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &impl_->previous_pipe);

  Key ca_key(EVP_EC_gen("P-256"));
  Key leaf_key(EVP_EC_gen("P-256"));
  if (!ca_key || !leaf_key) fail("key generation");
  Cert ca = make_cert("Quillmere test authority", ca_key.get(), nullptr, ca_key.get(), 1, true);
  Cert leaf = make_cert("127.0.0.1", leaf_key.get(), ca.get(), ca_key.get(), 2, false);

  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmere-test-ca-XXXXXX").string();
  const int ca_fd = ::mkstemp(tmpl.data());
  if (ca_fd < 0) throw std::runtime_error("test HTTPS server: no temporary file for the authority");
  impl_->ca_file = tmpl;
  std::FILE* f = ::fdopen(ca_fd, "w");
  PEM_write_X509(f, ca.get());
  std::fclose(f);

  impl_->ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references, so the leaf and its key may be released when the
  // constructor returns.
  if (!impl_->ctx || SSL_CTX_use_certificate(impl_->ctx, leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(impl_->ctx, leaf_key.get()) != 1) {
    fail("TLS context");
  }

  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname reads back, so several servers can
  // run at once.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test HTTPS server: cannot listen on 127.0.0.1");
  }
  impl_->port = ntohs(addr.sin_port);
  // Started last, because the thread uses the context and listener at once.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpsServer::~HttpsServer() {
  impl_->stopping.store(true);
  // Only the acceptor adds connection threads, so after this join the list is final.
  impl_->acceptor.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(impl_->mutex);
    connections.swap(impl_->connections);
  }
  // Joined without the mutex, which a thread may still need to record its request.
  for (std::thread& t : connections) t.join();
  ::close(impl_->listener);
  SSL_CTX_free(impl_->ctx);
  std::error_code ec;
  std::filesystem::remove(impl_->ca_file, ec);
  // Restored after the last write. Servers whose lives overlap should end in reverse order, or
  // SIGPIPE returns while one still writes.
  sigaction(SIGPIPE, &impl_->previous_pipe, nullptr);
}

void HttpsServer::route(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(reply);
}

// An empty list counts as no script, so the path's route answers again.
void HttpsServer::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[path] = std::move(replies);
}

std::string HttpsServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", impl_->port, path);
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

const std::filesystem::path& HttpsServer::ca_file() const { return impl_->ca_file; }

net::Options HttpsServer::options() const {
  net::Options o;
  o.extra_ca_file = impl_->ca_file;
  return o;
}

std::vector<Received> HttpsServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t HttpsServer::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->received.begin(), impl_->received.end(),
                                                [&](const Received& r) { return r.path == path; }));
}

}  // namespace lx_ml::testing
