// The app's own scheme: embedded pages with the content policy, and the test
// pages of the shell's tests.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "shell/shell_private.h"

namespace kelto::shell {
namespace {

// Paths under this prefix are served from the test directory, but only when test hooks with a
// non-empty test_pages are set.
constexpr std::string_view kTestPrefix = "/__test__/";

// Scripts only from the program itself; styles may be set inline because the
// terminal widget styles its elements.
constexpr const char* kContentPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
    "frame-ancestors 'none'";


// Reads a test file as raw bytes. The prefix is cut off and anything from the first '?' or '#' is
// dropped. An empty path, or one containing "..", gets nullopt. For example,
// "/__test__/a.html?x=1" reads root/a.html. A missing file also gives nullopt, and the request
// then answers 404.
std::optional<std::string> read_test_page(const std::filesystem::path& root, std::string_view path) {
    std::string rel(path.substr(kTestPrefix.size()));
    rel = rel.substr(0, rel.find_first_of("?#"));
    if (rel.empty() || rel.find("..") != std::string::npos) return std::nullopt;
    std::ifstream in(root / rel, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Answers every request of the scheme. A URI outside kAppOrigin, such as another host, is never
// served and gets the 404 text.
void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedPage> asset;
    const AppContext& context = shell->context();
    if (starts_with(uri, kAppOrigin)) {
        TestHooks* hooks = shell->test_hooks();
        // Without test pages configured, a /__test__/ path goes to serve_page like any other path.
        if (hooks && !hooks->test_pages.empty() && starts_with(path, kTestPrefix)) {
            if (auto body = read_test_page(hooks->test_pages, path)) asset = ServedPage{*body, context.mime_for(path)};
        } else {
            asset = context.serve_page(path);
        }
    }
    // The status is decided before the 404 body replaces the missing asset.
    int status = asset ? 200 : 404;
    if (!asset) asset = ServedPage{"not found", "text/plain"};
    gsize size = asset->body.size();
    // g_bytes_new copies the body, so the response does not depend on asset after this function
    // returns.
    GBytes* bytes = g_bytes_new(asset->body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
    std::string type = asset->mime;
    // For example, "text/html" is sent as "text/html; charset=utf-8"; other types stay as they
    // are.
    if (starts_with(type, "text/") || type == "application/json") type += "; charset=utf-8";
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header set replaces the response's own, content type included.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // Every response carries the policy, no-sniff and no-store headers, the 404 text included.
    soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request has been finished with the response, so this function drops its own references.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void register_scheme(Shell& shell) {
    WebKitWebContext* web = webkit_web_context_get_default();
    // The shell is passed as raw data with no destroy notify, so it must outlive every request of
    // the scheme.
    webkit_web_context_register_uri_scheme(web, "kelto", serve_request, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "kelto");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelto");
}

void set_default_icon(const AppContext& context) {
    // Only an icon of exactly 32×32 RGBA pixels (4096 bytes, 128 bytes per row) is used; any other
    // size leaves GTK's default icon.
    if (context.window_icon.size() != 32 * 32 * 4) return;
    GBytes* bytes = g_bytes_new(context.window_icon.data(), context.window_icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    // The pixbuf holds its own reference to the bytes, so this one can be dropped at once.
    g_bytes_unref(bytes);
    if (icon) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }
}

}  // namespace kelto::shell
