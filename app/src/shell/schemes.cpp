// URL schemes: the embedded page under "quillmere", and the application's
// own schemes ("photo"), whose handlers may answer later from any thread.
#include <libsoup/soup.h>

#include "lx_core/log.hpp"
#include "shell/impl.hpp"

namespace quillmere_lib::shell {
namespace {

using Impl = Shell::Impl;

// Sends a complete response. The caller keeps its own reference to the request and must be on the
// main thread.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& r) {
  // g_bytes_new copies the body, so r may be gone while WebKit still reads the stream.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  if (!r.content_type.empty()) webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list replaces what was set before it: the type goes in too.
  if (!r.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  // Appending keeps repeated names: two headers of one name both go out.
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  // This call takes the header list over, which is why it is not freed below with the rest.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A file that is not in the table and one that fails to unpack end alike, in a not-found error. A
// null path is served as "/", the index page.
void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedFile* file = find_file(impl->context.assets, path ? path : "/");
  std::optional<std::string> body = file ? unpack(*file) : std::nullopt;
  if (!body) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path ? path : "/");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  SchemeResponse response{200, std::string(file->content_type), {}, std::move(*body)};
  // The policy goes only with a file whose type is exactly "text/html", and only if one is
  // configured.
  if (file->content_type == "text/html" && !impl->context.security.content_security_policy.empty())
    response.headers.emplace_back("Content-Security-Policy", impl->context.security.content_security_policy);
  finish(request, response);
}

// One for each application scheme, owned by the web context, which deletes it through the callback
// given at registration.
struct SchemeBinding {
  Impl* impl;
  SchemeHandler handler;
};

// Sees to it that a request is answered once. The copies of a Responder share one of these through
// a shared_ptr, and it holds a reference to the request.
struct PendingResponse {
  Impl* impl;
  WebKitURISchemeRequest* request;
  std::atomic<bool> answered{false};

  void answer(SchemeResponse r) {
    // The exchange lets the first answer win, even when two threads answer together; later ones
    // are dropped.
    if (answered.exchange(true)) return;
    // The task captures the request pointer and not this, because it may run after this object is
    // destroyed. It drops the request's reference on the main thread once the response is sent.
    WebKitURISchemeRequest* req = request;
    impl->post([req, r = std::move(r)] {
      finish(req, r);
      g_object_unref(req);
    });
  }
  ~PendingResponse() {
    // When the last Responder copy goes unused, the page gets a 500 instead of waiting for ever.
    if (!answered.load()) answer(SchemeResponse{500, "text/plain", {{"Cache-Control", "no-store"}}, "no answer"});
  }
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* binding = static_cast<SchemeBinding*>(data);
  SchemeRequest r;
  r.uri = webkit_uri_scheme_request_get_uri(request);
  // The ENCODED flag leaves percent escapes as they are: a path "/a%20b" reaches the handler in
  // that form. If parsing fails, the handler still gets the full uri, with the parts unset.
  if (GUri* uri = g_uri_parse(r.uri.c_str(), G_URI_FLAGS_ENCODED, nullptr)) {
    if (const char* host = g_uri_get_host(uri)) r.host = host;
    if (const char* path = g_uri_get_path(uri)) r.path = path;
    if (const char* query = g_uri_get_query(uri)) r.query = query;
    g_uri_unref(uri);
  }
  // The extra reference keeps the request alive after this callback returns, for handlers that
  // answer later.
  auto pending = std::make_shared<PendingResponse>(binding->impl, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
  Responder respond = [pending](SchemeResponse response) { pending->answer(std::move(response)); };
  try {
    binding->handler(binding->impl->self(), std::move(r), std::move(respond));
  } catch (const std::exception& e) {
    lx_core::log::error(detail::kTarget, "a scheme handler failed: {}", e.what());
  }
}

}  // namespace

// Needs web_context, and runs before create_window so that the first load already finds its
// scheme.
void Shell::Impl::register_schemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, detail::kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, detail::kPageScheme);
  webkit_web_context_register_uri_scheme(web_context, detail::kPageScheme, serve_page, this, nullptr);
  for (auto& [scheme, handler] : options.schemes) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // The binding holds its own copy of the handler.
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_scheme, new SchemeBinding{this, handler},
                                           [](gpointer p) { delete static_cast<SchemeBinding*>(p); });
  }
}

}  // namespace quillmere_lib::shell
