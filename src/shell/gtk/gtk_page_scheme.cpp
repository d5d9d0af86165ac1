// The app's own URI scheme: km://app/{file} answers the embedded page file with its content type
// and the page's content security policy. Nothing is read from disk.
#include <libsoup/soup.h>

#include "shell/gtk/gtk_internal.h"
#include "shell/page_files.h"
#include "shell/shell_texts.h"

namespace km::gtk {

namespace {

void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

using ViewFilter = std::function<bool(WebKitWebView*)>;

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& serves = *static_cast<const ViewFilter*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri == nullptr || path == nullptr || !is_app_page_uri(uri) ||
      !serves(webkit_uri_scheme_request_get_web_view(request))) {
    fail_request(request, shell_texts::page_file_not_found(uri != nullptr ? uri : ""));
    return;
  }
  auto file = load_page_file(path);
  if (!file.ok()) {
    fail_request(request, file.error());
    return;
  }
  const gsize size = file->bytes.size();
  GBytes* bytes = g_bytes_new(file->bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kPageContentSecurityPolicy).c_str());
  // WebKit takes the type from these headers once any are given, so it is repeated here.
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, std::function<bool(WebKitWebView*)> serves) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_page_request, new ViewFilter(std::move(serves)),
                                         [](gpointer data) { delete static_cast<ViewFilter*>(data); });
  // A secure origin: the page's https images are not mixed content, and nothing else may frame or
  // load it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace km::gtk
