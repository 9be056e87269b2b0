/*
 * Fetches one https address with libcurl and passes the answer to the caller's callbacks, and also
 * names HTTP status codes and computes SHA-256 digests with OpenSSL. A transfer keeps its state in
 * one object on the stack of fetch, and libcurl's write and progress callbacks reach it through a
 * raw pointer. The head goes out first, then the body in chunks of equal size, with a shorter rest
 * sent once libcurl has finished. A callback that stops the transfer records its reason in that
 * object, and fetch looks there before it looks at libcurl's own result code.
 */
#include "lx_ml/net.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <new>

#include <fmt/format.h>

#include "lx_core/text.hpp"
#include "lx_ml/models.hpp"

namespace lx_ml::net {

namespace {

constexpr std::string_view kHttps = "https://";

// Concurrent first calls wait here for a single initialisation, which has to be complete before
// the first easy handle is made.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_https(std::string_view url) {
  if (url.size() < kHttps.size()) return false;
  for (std::size_t i = 0; i < kHttps.size(); ++i) {
    const char c = url[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kHttps[i]) return false;
  }
  return true;
}

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const Sink* sink = nullptr;
  // Largest body accepted, in bytes; empty means no limit.
  std::optional<std::uint64_t> cap;
  // Set as soon as send_head starts, so the head is handled at most once. If still false after the
  // transfer, no body bytes came.
  bool head_sent = false;
  Head head;
  std::uint64_t received = 0;
  // The chunk being gathered.
  std::vector<std::uint8_t> chunk;
  // Bytes in use at the front of chunk. It stays below chunk.size() after a successful take,
  // because a full chunk is delivered and the count reset at once.
  std::size_t filled = 0;
  // Why a callback stopped the transfer.
  std::optional<std::string> failure;
  // An error from the sink, or a cancellation. Unlike the plain text in failure, it reaches the
  // caller as an Error as well as a message.
  std::optional<Error> stopped;

  bool any_status = false;

  bool cancelled() const { return sink->cancelled && sink->cancelled(); }

  // Reads the final response's head and hands it on; false stops.
  bool send_head() {
    head_sent = true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    head.url = effective ? effective : "";
    // The status and length checks come before on_head, so the sink never sees the head of a
    // refused response. A 404 stops here unless any_status is set.
    if (status >= 400 && !any_status) {
      failure = fmt::format("HTTP status {} for {}", status, head.url);
      return false;
    }
    // libcurl reports -1 for an unknown length, and head.length then stays empty.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) head.length = static_cast<std::uint64_t>(length);
    // Refuses an oversized body before any of it is delivered. A length equal to the cap passes,
    // and take still counts the bytes because the length may be unknown.
    if (cap && head.length && *head.length > *cap) {
      failure = fmt::format("the body is longer than {} bytes", *cap);
      return false;
    }
    if (sink->on_head) {
      if (auto r = sink->on_head(head); !r) {
        stopped = std::move(r.error());
        return false;
      }
    }
    return true;
  }

  // Hands over the first n bytes of chunk; zero bytes make no call. The span points into a buffer
  // that is refilled afterwards, so the sink must copy what it wants to keep. When this returns
  // false, stopped is set.
  bool deliver(std::size_t n) {
    if (n == 0) return true;
    if (cancelled()) {
      stopped = Error::message("cancelled");
      return false;
    }
    if (sink->on_chunk) {
      if (auto r = sink->on_chunk(std::span<const std::uint8_t>(chunk.data(), n)); !r) {
        stopped = std::move(r.error());
        return false;
      }
    }
    return true;
  }

  // Cuts libcurl's pieces of varying size into full chunks. With a chunk of 8 bytes and 6 filled,
  // 5 new bytes split into 2 that complete and deliver the chunk and 3 that start the next. The
  // buffer must have been sized beforehand, since the loop makes no progress with an empty one.
  bool take(const std::uint8_t* data, std::size_t n) {
    if (!head_sent && !send_head()) return false;
    // Counted before copying, so the piece that crosses the cap is dropped whole; chunks delivered
    // earlier are not taken back.
    received += n;
    if (cap && received > *cap) {
      failure = fmt::format("the body is longer than {} bytes", *cap);
      return false;
    }
    while (n > 0) {
      const std::size_t room = chunk.size() - filled;
      const std::size_t step = n < room ? n : room;
      std::memcpy(chunk.data() + filled, data, step);
      filled += step;
      data += step;
      n -= step;
      if (filled == chunk.size()) {
        if (!deliver(filled)) return false;
        filled = 0;
      }
    }
    return true;
  }
};

// libcurl treats a return value other than the byte count as a write error and ends the transfer,
// so 0 is the stop signal for a piece that holds data.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  return t->take(reinterpret_cast<const std::uint8_t*>(data), n) ? n : 0;
}

// libcurl also calls this while no data arrives, so a cancellation takes effect during connecting
// or a stall. A nonzero return aborts the transfer, and a reason already recorded is kept.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancelled()) {
    if (!t->stopped) t->stopped = Error::message("cancelled");
    return 1;
  }
  return 0;
}

// Adds the caller's extra authority to the roots libcurl has loaded.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::filesystem::path*>(user);
  // The store remains the property of the TLS context, so it is not freed here. Loading adds to
  // what it already holds, and a failure ends the connection attempt with a certificate file
  // error.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Blocks until the transfer ends. Success returns the head alone, as the body has gone to the sink
// by then. On failure the sink may already have received a head and some chunks, so the caller
// must discard partial output.
std::expected<Head, Failure> fetch(const Request& request, const Options& options, const Sink& sink) {
  if (!is_https(request.url)) {
    return std::unexpected(
        Failure{fmt::format("only https addresses are fetched, not {}", lx_core::text::utf8_lossy(request.url)), {}});
  }
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(Failure{"the HTTPS client could not be made", {}});
  CURL* c = curl.get();

  Transfer t;
  // The callbacks receive the address of t, so it must neither move nor go out of scope before
  // curl_easy_perform returns.
  t.curl = c;
  t.sink = &sink;
  t.cap = options.max_body_bytes;
  t.any_status = options.any_status;
  t.chunk.resize(kChunkBytes);
  // Zeroed so that an empty first byte later shows that libcurl wrote no message of its own.
  char error_text[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    // Append copies the line and returns the list's head, or null with the old list left intact.
    // For a list that is not empty, the head is the pointer already held, so it is released before
    // the reset; otherwise the reset would free the list just extended.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers)
    if (!add_header(name + ": " + value)) return std::unexpected(Failure{"the HTTPS client could not be made", {}});
  // A body is sent at once, without first waiting for "100 Continue".
  if (request.post_body && !add_header("Expect:"))
    return std::unexpected(Failure{"the HTTPS client could not be made", {}});

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are limited too, so an https address that redirects to plain http fails instead of
  // being followed.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  // No proxy from the environment (an empty text switches them off).
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the requested host; the line above checks the
  // chain up to a known root.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.extra_ca_file) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &*options.extra_ca_file);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // Gives up when the speed stays below low_speed_bytes per second for low_speed_time seconds. A
  // long but steady download is therefore not cut off unless total_timeout is set.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.low_speed_bytes));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  if (options.total_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.post_body) {
    // The explicit size lets a body contain zero bytes. libcurl does not copy data given by
    // CURLOPT_POSTFIELDS, so the request must stay unchanged until the transfer ends; the option
    // also makes the request a POST.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.post_body->data());
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl never calls the progress callback, and cancellation would be noticed only
  // between chunks.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);

  const CURLcode code = curl_easy_perform(c);
  // A stop from a callback gives only a general libcurl code, so the recorded reasons are read
  // first. Braces evaluate from left to right, so the text is taken before the error is moved.
  if (t.stopped) return std::unexpected(Failure{t.stopped->to_string(), std::move(t.stopped)});
  if (t.failure) return std::unexpected(Failure{std::move(*t.failure), {}});
  if (code != CURLE_OK) {
    std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    return std::unexpected(Failure{std::move(text), {}});
  }
  // An empty body: the head has not been seen yet.
  if (!t.head_sent && !t.send_head()) {
    if (t.stopped) return std::unexpected(Failure{t.stopped->to_string(), std::move(t.stopped)});
    return std::unexpected(Failure{std::move(*t.failure), {}});
  }
  // Sends the rest that did not fill a chunk; with nothing left it makes no call. It can fail only
  // with stopped set, so reading stopped here is valid.
  if (!t.deliver(t.filled)) return std::unexpected(Failure{t.stopped->to_string(), std::move(t.stopped)});
  return std::move(t.head);
}

// The views point to string literals and never expire. A status outside the table, such as 299,
// gives an empty view.
std::string_view reason_phrase(long status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// ------------------------------------------------------------ SHA-256

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

// A destructor does not run for a constructor that throws, so the context is freed here before the
// exception leaves. Freeing null is allowed, which covers a failed allocation.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(impl_->ctx);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

// May be called many times; the digest depends on the bytes in order, not on how they are split
// among calls.
void Sha256::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

// Ends the digest, with n set to 32 for SHA-256. The context is not started again, so no update or
// second finish may follow.
std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, digest, &n);
  return models::hex(std::span<const std::uint8_t>(digest, n));
}

}  // namespace lx_ml::net
