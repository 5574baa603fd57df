/*
 * Answers HTTP requests for files and images by fetching them from a mesh node. A handler needs a
 * ready stack, builds a node request with a size cap, fetches, and maps the outcome to a response.
 * File GET and POST share one function and differ in the data they send along. The image route
 * passes bytes on after their content is recognised as an accepted type. The cap comes from the
 * settings for files and from a constant for images.
 */
#include "browse/file_routes.h"

#include <magic.h>

#include <array>
#include <memory>
#include <mutex>

#include "base/settings_store.h"
#include "base/utf8.h"
#include "browse/page_routes.h"
#include "browse/request_data.h"
#include "browse/routes.h"
#include "web/json_body.h"
#include "web/template.h"

namespace meshlark::browse {
namespace {

// The first group stops at the next slash and the second takes the rest, slashes included:
// /file/ab12/docs/a.txt gives "ab12" and "docs/a.txt". [\s\S] also matches line breaks, which a
// dot would not.
constexpr const char* kFileRoute = R"(/file/([^/]+)/([\s\S]+))";
constexpr const char* kMediaRoute = R"(/media/([^/]+)/([\s\S]+))";
// Images are shown inline; a page has no use for a bigger one.
constexpr std::size_t kMaxImageBytes = 16 * 1024 * 1024;

// Drops what a file name must not carry; keeps UTF-8 text as it is.
std::string cleaned_name(std::string_view name) {
  std::string out;
  for (unsigned char c : base::decode_utf8_replace(name)) {
    // Works byte by byte without splitting a character: what is dropped here is ASCII, while the
    // bytes of a longer UTF-8 character are all 0x80 or above.
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '"' || c == ':' || c == ';') continue;
    out.push_back(static_cast<char>(c));
  }
  const std::size_t first = out.find_first_not_of(". ");
  // With the slashes already gone, "../../x" is "....x" here and becomes "x". A name of nothing
  // but dots and spaces ends up empty, which download_name treats as no name.
  out.erase(0, first == std::string::npos ? out.size() : first);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  if (out.size() > 200) {
    // If a two-byte character sits at offsets 199 and 200, byte 200 is a continuation byte, so the
    // cut moves back to 199 and drops the character whole.
    std::size_t end = 200;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;  // whole characters only
    out.resize(end);
  }
  return out;
}

// attachment; filename="<ASCII stand-in>"; filename*=UTF-8''<percent-encoded>
std::string content_disposition(const std::string& name) {
  // Nothing is escaped for the quoted form, so `name` must hold no quotes, backslashes or control
  // characters; download_name has removed them.
  std::string ascii;
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    // Replaces bytes, not characters: "é.txt" gives "__.txt" here and "%C3%A9.txt" in the encoded
    // form.
    ascii.push_back(c < 0x80 ? static_cast<char>(c) : '_');
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_' || c == '~';
    if (plain) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

// A file request: the node's answer as a download, a page, or the error view.
void serve_file(Context& state, const FetchTiming& timing, const web::Request& request, web::Response& response,
                std::optional<mesh::RequestData> data) {
  const std::string dest_hash = request.matches[1];
  const std::string file_path = request.matches[2];
  const std::string address = dest_hash + "/file/" + file_path;
  auto stack = ready_stack(state);
  if (!stack) {
    reply_document(response, error_view(state, kNotReadySentence, address));
    return;
  }
  WatchedFetch watched(state, request);
  NodeRequest node_request;
  node_request.path = "/file/" + file_path;
  node_request.data = std::move(data);
  node_request.accepts_file = true;
  node_request.max_response_size = max_download_bytes(state.settings.load_settings());
  FetchOutcome outcome = fetch_from_node(fetch_context(state, *stack, timing, watched.tracked()), dest_hash,
                                         node_request, node_request.path);
  // Tested before the error, so a cancelled fetch answers 204 whatever outcome it brought back.
  if (watched.cancelled()) {
    response.status = 204;  // the browser stays on the page it was showing
    return;
  }
  if (outcome.error) {
    const bool too_large = outcome.error->kind == FetchError::too_large;
    reply_document(response, error_view(state, describe(*outcome.error), address, too_large ? kMaxDownloadHint : ""));
    return;
  }
  if (!outcome.file) {
    reply_document(response,
                   page_view(state, dest_hash, "file/" + file_path, address, {}, outcome.page_text.value_or("")));
    return;
  }
  response.status = 200;
  response.set_header("Content-Disposition", content_disposition(download_name(outcome.file->name, file_path)));
  // The generic type, together with the attachment header, has the browser save the bytes whatever
  // they contain.
  response.set_content(std::move(outcome.file->data), "application/octet-stream");
}

void file_get(Context& state, const FetchTiming& timing, const web::Request& request, web::Response& response) {
  serve_file(state, timing, request, response, std::nullopt);
}

void file_post(Context& state, const FetchTiming& timing, const web::Request& request, web::Response& response) {
  // Without data nothing is fetched, and the response stays as the helper left it.
  std::optional<mesh::RequestData> data = request_data_or_refuse(request, response);
  if (data) serve_file(state, timing, request, response, std::move(data));
}

void media(Context& state, const FetchTiming& timing, const web::Request& request, web::Response& response) {
  auto stack = ready_stack_or_503(state, response);
  if (!stack) return;
  const std::string dest_hash = request.matches[1];
  NodeRequest node_request;
  node_request.path = "/media";
  // The route pattern consumed the slash before the path, so it is put back:
  // /media/ab12/pics/a.png sends "/pics/a.png".
  node_request.data = mesh::RequestData{{"path", "/" + request.matches[2]}, {"key", std::nullopt}};
  node_request.accepts_file = true;
  node_request.max_response_size = kMaxImageBytes;
  FetchOutcome outcome =
      fetch_from_node(fetch_context(state, *stack, timing), dest_hash, node_request, "/media/" + request.matches[2]);
  if (outcome.error) {
    reply_fetch_failure(response, *outcome.error);
    return;
  }
  // The image may arrive as a file or as a plain answer, and both are accepted. If neither holds
  // anything, the empty string has no image type and the answer is 415.
  std::string bytes = outcome.file ? std::move(outcome.file->data) : outcome.page_text.value_or("");
  std::optional<std::string> type = image_type(bytes);
  if (!type) {
    response.status = 415;
    response.set_content("The node did not answer with an image.", kPlainText);
    return;
  }
  response.status = 200;
  // The browser may reuse the image for 300 seconds without asking the node again; "private" keeps
  // it out of shared caches.
  response.set_header("Cache-Control", "private, max-age=300");
  response.set_content(std::move(bytes), *type);
}

}  // namespace

std::optional<std::int64_t> parse_max_download_mb(const base::Json& value) {
  return base::parse_whole_number(value, 1, kMaxDownloadMbCeiling);
}

std::int64_t max_download_mb(const base::Json& settings) {
  if (settings.is_object()) {
    const auto found = settings.find(kMaxDownloadSetting);
    // The endpoint stores a number; anything else in the file was not written by it.
    if (found != settings.end() && found->is_number_integer()) {
      // The range is checked again on reading, so a stored 0 or 5000 falls through to the default
      // of 64.
      if (std::optional<std::int64_t> megabytes = parse_max_download_mb(*found)) return *megabytes;
    }
  }
  return static_cast<std::int64_t>(kDefaultMaxDownloadMb);
}

std::size_t max_download_bytes(const base::Json& settings) {
  // The default of 64 gives 67,108,864 bytes. The ceiling of 4096 gives 4,294,967,296, one more
  // than 32 bits can hold.
  return static_cast<std::size_t>(max_download_mb(settings)) * 1024 * 1024;
}

std::string download_name(std::string_view node_name, std::string_view requested_path) {
  std::string name = cleaned_name(node_name);
  if (!name.empty()) return name;
  const std::size_t slash = requested_path.find_last_of('/');
  // "docs/a.txt" gives "a.txt"; a path that ends in a slash leaves nothing, and the result is
  // "download".
  name = cleaned_name(slash == std::string_view::npos ? requested_path : requested_path.substr(slash + 1));
  return name.empty() ? std::string("download") : name;
}

std::optional<std::string> image_type(std::string_view data) {
  // libmagic's cookie is not safe to share between threads unguarded; it is
  // loaded once, as loading the database costs far more than a lookup.
  static std::mutex lock;
  static magic_t cookie = [] {
    // MAGIC_ERROR makes operating system errors count as failures instead of appearing as text in
    // the result.
    magic_t opened = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    if (opened && magic_load(opened, nullptr) != 0) {
      magic_close(opened);
      // A failed load leaves a null cookie for the life of the process, and every later call then
      // returns nothing.
      return magic_t{};
    }
    return opened;
  }();
  if (!cookie || data.empty()) return std::nullopt;
  std::string type;
  {
    std::lock_guard guard(lock);
    const char* found = magic_buffer(cookie, data.data(), data.size());
    if (!found) return std::nullopt;
    // Copied while the lock is held, since the text belongs to the cookie and the next lookup may
    // overwrite it.
    type = found;
  }
  static constexpr std::array<std::string_view, 4> kShown = {"image/webp", "image/png", "image/jpeg", "image/gif"};
  for (std::string_view shown : kShown) {
    if (type == shown) return type;
  }
  return std::nullopt;
}

void install_file_routes(web::RouteTable& routes, Context& state, const FetchTiming& timing) {
  // `timing` is captured by value because the caller's object may be a temporary, as in the
  // overload below; `state` is captured by reference and must outlive the routes.
  routes.Get(kFileRoute, [&state, timing](const web::Request& request, web::Response& response) {
    file_get(state, timing, request, response);
  });
  routes.Post(kFileRoute, [&state, timing](const web::Request& request, web::Response& response) {
    file_post(state, timing, request, response);
  });
  routes.Get(kMediaRoute, [&state, timing](const web::Request& request, web::Response& response) {
    media(state, timing, request, response);
  });
}

void install_file_routes(web::RouteTable& routes, Context& state) { install_file_routes(routes, state, FetchTiming{}); }

}  // namespace meshlark::browse
