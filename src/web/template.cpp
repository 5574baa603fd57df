#include "web/template.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>

#include "base/html_escape.h"
#include "base/json_file.h"
#include "web/assets.h"
#include "web/content_security_policy.h"
#include "web/parsed_template_pool.h"
#include "web/render_memo.h"

namespace meshlark::web {
namespace {

namespace mustache = kainjow::mustache;

constexpr std::string_view kShellFile = "shell.mustache";
constexpr std::string_view kShellStyles = "css/shell.css";
constexpr std::string_view kCommonScript = "js/common.js";

std::string_view asset(std::string_view name) {
  const auto& assets = embedded_assets();
  auto found = assets.find(name);
  if (found == assets.end()) throw std::logic_error("missing compiled-in asset " + std::string(name));
  return found->second;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// css/shell.css first (theme and base rules), then every other css/*.css by name.
const std::string& stylesheet() {
  static const std::string sheet = [] {
    std::string out(asset(kShellStyles));
    for (const auto& [name, bytes] : embedded_assets()) {
      if (name.starts_with("css/") && ends_with(name, ".css") && name != kShellStyles) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += bytes;
      }
    }
    return out;
  }();
  return sheet;
}

// The view file name for `mode`: "views/<mode>.mustache" when that file is
// compiled in, otherwise "" (the shell with an empty content column).
std::string view_key(const std::string& mode) {
  if (mode.empty()) return {};
  for (char c : mode) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!plain) return {};
  }
  std::string key = "views/" + mode + ".mustache";
  return embedded_assets().contains(key) ? key : std::string();
}

constexpr std::string_view kViewTag = "{{> view}}";
constexpr std::string_view kStylesheetTag = "{{{asset_stylesheet}}}";
constexpr std::string_view kScriptTag = "{{{asset_common_script}}}";
constexpr std::string_view kShellScriptOpen = "<script>";
constexpr std::string_view kShellScriptClose = "</script>";

// The shell in parts around its style sheet and common script: those are
// compiled in and go into the page as they are, without passing through the
// template engine (copying them through it was most of a render). The common
// script sits inside the shell's one <script> element, after the page's
// constants; that element's whole text is hashed at each render.
struct ShellParts {
  std::string head;        // up to the style sheet
  std::string body;        // from the style sheet to the script element's start tag, included; holds the view tag
  std::string prelude;     // inside the script element, before the common script: the page's constants
  std::string script_end;  // inside the script element, after the common script (fixed text)
  std::string tail;        // from the script element's end tag
};

const ShellParts& shell_parts() {
  static const ShellParts parts = [] {
    const std::string_view shell = asset(kShellFile);
    const auto style = shell.find(kStylesheetTag);
    const auto script = shell.find(kScriptTag);
    if (style == std::string_view::npos || script == std::string_view::npos || script < style) {
      throw std::logic_error("page template: the shell must hold the style sheet and then the script tag");
    }
    const auto body_begin = style + kStylesheetTag.size();
    const auto open = shell.rfind(kShellScriptOpen, script);
    const auto close = shell.find(kShellScriptClose, script);
    if (open == std::string_view::npos || open < body_begin || close == std::string_view::npos) {
      throw std::logic_error("page template: the script tag must lie inside a <script> element");
    }
    const auto prelude_begin = open + kShellScriptOpen.size();
    const auto script_end_begin = script + kScriptTag.size();
    ShellParts out{
        std::string(shell.substr(0, style)), std::string(shell.substr(body_begin, prelude_begin - body_begin)),
        std::string(shell.substr(prelude_begin, script - prelude_begin)),
        std::string(shell.substr(script_end_begin, close - script_end_begin)), std::string(shell.substr(close))};
    if (out.body.find(kViewTag) == std::string::npos) {
      throw std::logic_error("page template: the view tag must lie between the style sheet and the script");
    }
    if (out.script_end.find("{{") != std::string::npos) {
      throw std::logic_error("page template: nothing but fixed text may follow the common script");
    }
    return out;
  }();
  return parts;
}

// Pool keys: the shared head, prelude and tail, and one body per view
// ("body:" and the view file name, empty for a mode without a view file).
constexpr std::string_view kHeadKey = "head";
constexpr std::string_view kPreludeKey = "prelude";
constexpr std::string_view kTailKey = "tail";
constexpr std::string_view kBodyKeyPrefix = "body:";

std::string part_source(const std::string& key) {
  const ShellParts& parts = shell_parts();
  if (key == kHeadKey) return parts.head;
  if (key == kPreludeKey) return parts.prelude;
  if (key == kTailKey) return parts.tail;
  if (!key.starts_with(kBodyKeyPrefix)) throw std::logic_error("page template: no part " + key);
  const std::string view = key.substr(kBodyKeyPrefix.size());
  std::string source = parts.body;
  source.replace(source.find(kViewTag), kViewTag.size(), view.empty() ? std::string_view() : asset(view));
  return source;
}

// The shell's own inline code outside its script element (the handlers of
// its top bar); the shell has no other script element.
InlineCode shell_inline_code() {
  const ShellParts& parts = shell_parts();
  std::string shell = parts.head + parts.body.substr(0, parts.body.size() - kShellScriptOpen.size()) + parts.tail;
  shell.erase(shell.find(kViewTag), kViewTag.size());
  InlineCode code = inline_code_of(shell);
  if (!code.scripts.empty()) {
    throw std::logic_error("page template: the shell has one script element, the common script's");
  }
  return code;
}

// The text of the <style> element: the style sheet and what the shell puts
// around it.
std::string style_element_text() {
  constexpr std::string_view kStyleOpen = "<style>";
  constexpr std::string_view kStyleClose = "</style>";
  const ShellParts& parts = shell_parts();
  const auto open = parts.head.rfind(kStyleOpen);
  const auto close = parts.body.find(kStyleClose);
  if (open == std::string::npos || close == std::string::npos) {
    throw std::logic_error("page template: the style sheet tag must lie inside a <style> element");
  }
  const std::string before = parts.head.substr(open + kStyleOpen.size());
  const std::string after = parts.body.substr(0, close);
  if ((before + after).find("{{") != std::string::npos) {
    throw std::logic_error("page template: the <style> element holds nothing but the style sheet");
  }
  return before + stylesheet() + after;
}

// The hash sources of the inline code each view's document holds apart from
// the shell's script (hashed per render): the shell's handlers, the view's
// scripts and handlers, and the style element. Worked out once from the files.
const InlineSources& fixed_sources(const std::string& view) {
  static const std::map<std::string, InlineSources, std::less<>> by_view = [] {
    const InlineCode shell = shell_inline_code();
    const std::string style = hash_source(style_element_text());
    std::map<std::string, InlineSources, std::less<>> out;
    auto add = [&](const std::string& key, std::string_view markup) {
      InlineSources& sources = out[key];
      const InlineCode code = inline_code_of(markup);
      for (const auto& script : code.scripts) sources.scripts.push_back(hash_source(script));
      for (const auto* handlers : {&shell.handlers, &code.handlers}) {
        for (const auto& handler : *handlers) {
          std::string source = hash_source(handler);
          if (std::find(sources.handlers.begin(), sources.handlers.end(), source) == sources.handlers.end()) {
            sources.handlers.push_back(std::move(source));
          }
        }
      }
      sources.styles.push_back(style);
    };
    add("", "");
    for (const auto& [name, bytes] : embedded_assets()) {
      if (name.starts_with("views/") && ends_with(name, ".mustache")) add(name, bytes);
    }
    return out;
  }();
  return by_view.at(view);
}

ParsedTemplatePool& parsed_pages() {
  static ParsedTemplatePool pool(part_source, [](const std::string& text) { return base::html_escape(text); });
  return pool;
}

void render_part(const std::string& key, const mustache::data& data, std::string& out) {
  auto part = parsed_pages().acquire(key);
  part.get().render(data, [&out](const std::string& text) { out += text; });
  if (!part.get().is_valid()) {
    std::string error = part.get().error_message();
    part.discard();
    throw std::logic_error("page template: " + error);
  }
}

// Small renders are remembered: the views whose parameters are short (home,
// about, empty lists) are the same page request after request. Views with
// long lists or a page body are rendered every time; keeping their
// parameters as a key would cost more than it saves.
constexpr std::size_t kMemoEntries = 16;
constexpr std::size_t kMemoMaxKeyBytes = 4096;
constexpr std::size_t kMemoMaxListItems = 32;

RenderMemo<Document>& rendered_pages() {
  static RenderMemo<Document> memo(kMemoEntries);
  return memo;
}

std::optional<std::string> render_memo_key(const std::string& mode, const Params& params) {
  for (const auto& [name, value] : params.items()) {
    if (value.is_array() && value.size() > kMemoMaxListItems) return std::nullopt;
    if (value.is_string() && value.get_ref<const std::string&>().size() > kMemoMaxKeyBytes) return std::nullopt;
  }
  try {
    std::string key = mode + '\n' + params.dump();
    if (key.size() > kMemoMaxKeyBytes) return std::nullopt;
    return key;
  } catch (const nlohmann::ordered_json::type_error&) {
    return std::nullopt;  // text that is no UTF-8: no exact key for it
  }
}

mustache::data to_data(const Params& value) {
  switch (value.type()) {
    case Params::value_t::object: {
      mustache::data object{mustache::data::type::object};
      for (const auto& [key, member] : value.items()) object.set(key, to_data(member));
      return object;
    }
    case Params::value_t::array: {
      mustache::data list{mustache::data::type::list};
      for (const auto& element : value) list.push_back(to_data(element));
      return list;
    }
    case Params::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (text.empty()) return mustache::data{false};
      return mustache::data{text};
    }
    case Params::value_t::boolean: return mustache::data{value.get<bool>()};
    case Params::value_t::number_float: return mustache::data{base::format_double(value.get<double>())};
    case Params::value_t::number_integer:
    case Params::value_t::number_unsigned: return mustache::data{value.dump()};
    default: return mustache::data{false};
  }
}

std::string string_param(const Params& params, const char* key) {
  auto found = params.find(key);
  if (found == params.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Python's float(text): surrounding white space allowed, the whole rest must
// be a decimal number, "inf" or "nan".
bool parse_number_text(const std::string& text, double& out) {
  const char* ws = " \t\n\r\f\v";
  auto begin = text.find_first_not_of(ws);
  if (begin == std::string::npos) return false;
  auto end = text.find_last_not_of(ws);
  std::string trimmed = text.substr(begin, end - begin + 1);
  if (trimmed.find_first_of("xXpP") != std::string::npos) return false;  // no hexadecimal floats
  char* stop = nullptr;
  out = std::strtod(trimmed.c_str(), &stop);
  return stop == trimmed.c_str() + trimmed.size();
}

std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return base::format_double(value);
}

// "YYYY-MM-DD HH:MM" in the local zone, as Python's datetime.fromtimestamp
// would give it (rounded to the microsecond, half to even, then cut to the
// minute), or nothing when the time is not finite or out of range.
std::optional<std::string> local_minute(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  double whole = std::floor(seconds);
  double micros = std::nearbyint((seconds - whole) * 1e6);
  if (micros >= 1e6) whole += 1;
  // 2^63 is exactly representable; anything at or beyond it does not fit time_t.
  if (whole < -9.2233720368547758e18 || whole >= 9.2233720368547758e18) return std::nullopt;
  std::time_t time = static_cast<std::time_t>(whole);
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr) return std::nullopt;
  const long long year = static_cast<long long>(local.tm_year) + 1900;
  if (year < 1 || year > 9999) return std::nullopt;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d %02d:%02d", year, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
  return std::string(buffer);
}

}  // namespace

std::string script_json(const nlohmann::ordered_json& value) {
  // ensure_ascii: every non-ASCII character is a \u escape, so only these four
  // characters can still appear as themselves.
  const std::string json = value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default: out += c;
    }
  }
  return out;
}

std::string script_string(std::string_view text) { return script_json(nlohmann::ordered_json(std::string(text))); }

std::string page_href(std::string_view address) { return "/page/" + percent_encode(address, true); }

std::string query_encode(std::string_view text) { return percent_encode(text, false); }

std::string timestamp_fmt(double seconds) { return local_minute(seconds).value_or(number_text(seconds)); }

std::string timestamp_fmt(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned:
      return local_minute(value.get<double>()).value_or(value.dump());
    case nlohmann::ordered_json::value_t::number_float: return timestamp_fmt(value.get<double>());
    case nlohmann::ordered_json::value_t::boolean: return timestamp_fmt(value.get<bool>() ? 1.0 : 0.0);
    case nlohmann::ordered_json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      double seconds = 0;
      if (!parse_number_text(text, seconds)) return text;
      return local_minute(seconds).value_or(text);
    }
    case nlohmann::ordered_json::value_t::null: return "None";
    default: return value.dump();
  }
}

void inject_globals(const ViewGlobals& globals, Params& params) {
  params["unread_count"] = globals.unread_count ? globals.unread_count() : 0;
}

Document render_template_document(const std::string& mode, Params params) {
  if (!params.is_object()) params = Params::object();
  params["mode"] = mode;
  params["mode_" + mode] = true;

  const std::string current_addr = string_param(params, "current_addr");
  const std::string title = string_param(params, "title");
  params["current_addr_js"] = script_string(current_addr);
  params["current_label_js"] = script_string(!title.empty() ? title : current_addr);
  params["support_url"] = SUPPORT_URL;
  auto unread = params.find("unread_count");
  params["has_unread"] = unread != params.end() && unread->is_number() && unread->get<double>() != 0;

  const std::optional<std::string> memo_key = render_memo_key(mode, params);
  if (memo_key) {
    if (auto page = rendered_pages().find(*memo_key)) return std::move(*page);
  }

  mustache::data data = to_data(params);
  const std::string_view script = asset(kCommonScript);
  const std::string view = view_key(mode);
  Document document;
  std::string& html = document.html;
  html.reserve(stylesheet().size() + script.size() + 32 * 1024);
  render_part(std::string(kHeadKey), data, html);
  html += stylesheet();
  render_part(std::string(kBodyKeyPrefix) + view, data, html);
  const std::size_t script_begin = html.size();
  render_part(std::string(kPreludeKey), data, html);
  html += script;
  html += shell_parts().script_end;
  InlineSources sources = fixed_sources(view);
  sources.scripts.insert(sources.scripts.begin(), hash_source(std::string_view(html).substr(script_begin)));
  render_part(std::string(kTailKey), data, html);
  document.policy = content_security_policy(sources);
  if (memo_key) rendered_pages().remember(*memo_key, document);
  return document;
}

Document render_document(const ViewGlobals& globals, const std::string& mode, Params params) {
  if (!params.is_object()) params = Params::object();
  inject_globals(globals, params);
  return render_template_document(mode, std::move(params));
}

std::string render_template(const std::string& mode, Params params) {
  return render_template_document(mode, std::move(params)).html;
}

std::string render_view(const ViewGlobals& globals, const std::string& mode, Params params) {
  return render_document(globals, mode, std::move(params)).html;
}

void reply_document(Response& response, Document document) {
  response.status = 200;
  // The page is moved in, not copied.
  response.set_content(std::move(document.html), "text/html; charset=utf-8");
  add_document_headers(response, document.policy);
}

void reply_view(Response& response, const ViewGlobals& globals, const std::string& mode, Params params) {
  reply_document(response, render_document(globals, mode, std::move(params)));
}

}  // namespace meshlark::web
