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
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/settings_store.h"
#include "browse/context.h"
#include "browse/page_fetcher.h"
#include "web/route_table.h"

namespace meshlark::browse {

// The setting that caps a file transfer, in megabytes: a whole number from 1
// to kMaxDownloadMbCeiling. A file announced larger is refused before it starts.
inline constexpr const char* kMaxDownloadSetting = "max_download_mb";
inline constexpr std::size_t kDefaultMaxDownloadMb = 64;
inline constexpr std::int64_t kMaxDownloadMbCeiling = 4096;
inline constexpr const char* kMaxDownloadError = "max_download_mb must be a whole number of megabytes from 1 to 4096";
// Shown under the refusal of a file over the limit: where the user changes it.
inline constexpr const char* kMaxDownloadHint =
    "The limit is \"Largest download (MB)\" in the settings panel (Messages, Settings).";

void install_file_routes(web::RouteTable& routes, Context& state, const FetchTiming& timing);
void install_file_routes(web::RouteTable& routes, Context& state);

// The setting's value as the settings endpoint takes it, a number or its
// text; nothing for anything but a whole number from 1 to the ceiling.
std::optional<std::int64_t> parse_max_download_mb(const base::Json& value);

// The largest file transfer the settings allow, in bytes: the setting when
// it is a whole number in range, else the default.
std::size_t max_download_bytes(const base::Json& settings);
// The same in megabytes, as the settings panel shows it.
std::int64_t max_download_mb(const base::Json& settings);

// A file name safe to offer in Content-Disposition: the node's name with
// anything that could leave the download folder or break the header dropped
// (path separators, control characters, quotes, leading dots); else the last
// segment of the requested path made safe the same way; else "download".
std::string download_name(std::string_view node_name, std::string_view requested_path);

// The image type of `data` by its leading bytes: "image/webp", "image/png",
// "image/jpeg" or "image/gif"; nothing for anything else.
std::optional<std::string> image_type(std::string_view data);

}  // namespace meshlark::browse
