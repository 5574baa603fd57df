// What an endpoint answers: a status and a JSON body, turned into the HTTP
// reply by the routes.
#pragma once

#include <string>

#include "base/json_file.h"

namespace meshlark::messaging {

struct Reply {
  int status = 200;
  base::Json body;

  // 200 {"ok": true}
  static Reply ok() { return {200, base::Json{{"ok", true}}}; }
  // `status` {"ok": false, "error": text}
  static Reply error(int status, std::string text) {
    return {status, base::Json{{"ok", false}, {"error", std::move(text)}}};
  }

  bool is_ok() const { return status == 200; }
  std::string error_text() const {
    auto found = body.find("error");
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
  }
};

}  // namespace meshlark::messaging
