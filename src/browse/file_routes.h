// Files and images from a node.
//
// GET /file/<hash>/<path> requests "/file/<path>" from the node and answers
// with the bytes as a download; POST of the same sends the link's fields and
// variables with the request (a form body, see request_data.h). A node that
// answers with plain bytes instead of a file has sent a page (a refusal such
// as "not allowed"), which shows as a page view.
//
// GET /media/<hash>/<path> requests an image the way nodes serve them: a
// "/media" request whose data names the path. Only WebP, PNG, JPEG and GIF
// are passed on, with their own type; anything else is refused, and the page
// shows the image's alt text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings_store.h"
#include "browse/context.h"
#include "browse/page_fetcher.h"
#include "web/route_table.h"

namespace meshlark::browse {

// The setting that caps a file transfer, in megabytes.
inline constexpr const char* kMaxDownloadSetting = "max_download_mb";
inline constexpr std::size_t kDefaultMaxDownloadMb = 64;

void install_file_routes(web::RouteTable& routes, Context& state, const FetchTiming& timing);
void install_file_routes(web::RouteTable& routes, Context& state);

// The largest file transfer the settings allow, in bytes.
std::size_t max_download_bytes(const base::Json& settings);

// A file name safe to offer in Content-Disposition: the node's name with
// anything that could leave the download folder or break the header dropped
// (path separators, control characters, quotes, leading dots); else the last
// segment of the requested path made safe the same way; else "download".
std::string download_name(std::string_view node_name, std::string_view requested_path);

// The image type of `data` by its leading bytes: "image/webp", "image/png",
// "image/jpeg" or "image/gif"; nothing for anything else.
std::optional<std::string> image_type(std::string_view data);

}  // namespace meshlark::browse
