#include "web/content_security_policy.h"

#include <sodium.h>

#include <regex>
#include <stdexcept>

namespace meshlark::web {
namespace {

constexpr std::string_view kScriptOpen = "<script";
constexpr std::string_view kScriptClose = "</script>";
constexpr std::string_view kTemplateTag = "{{";

void append_sources(std::string& policy, const std::vector<std::string>& sources) {
  for (const auto& source : sources) {
    policy += ' ';
    policy += source;
  }
}

// Handlers of the markup outside its script elements.
void collect_handlers(std::string_view markup, std::vector<std::string>& handlers) {
  static const std::regex kHandler(R"(\son[a-z]+\s*=\s*)", std::regex::icase);
  const std::string text(markup);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kHandler); it != std::sregex_iterator(); ++it) {
    const std::size_t value = static_cast<std::size_t>(it->position() + it->length());
    if (value >= text.size() || text[value] != '"') {
      throw std::logic_error("page template: write event handlers in double quotes: " + it->str());
    }
    const std::size_t end = text.find('"', value + 1);
    if (end == std::string::npos) throw std::logic_error("page template: unterminated event handler");
    std::string handler = text.substr(value + 1, end - value - 1);
    if (handler.find(kTemplateTag) != std::string::npos || handler.find('&') != std::string::npos) {
      throw std::logic_error("page template: an event handler must be plain fixed text: " + handler);
    }
    handlers.push_back(std::move(handler));
  }
}

}  // namespace

std::string hash_source(std::string_view text) {
  // sodium_init() picks libsodium's fastest implementations; it is safe to
  // call from any thread and more than once.
  static const bool initialised = sodium_init() >= 0;
  (void)initialised;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, kVariant)];
  sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, kVariant);
  return "'sha256-" + std::string(encoded) + "'";
}

InlineCode inline_code_of(std::string_view markup) {
  InlineCode code;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = markup.find(kScriptOpen, at);
    collect_handlers(markup.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at),
                     code.handlers);
    if (open == std::string_view::npos) break;
    const std::size_t content = open + kScriptOpen.size();
    if (content >= markup.size() || markup[content] != '>') {
      throw std::logic_error("page template: a <script> element takes no attributes");
    }
    const std::size_t close = markup.find(kScriptClose, content);
    if (close == std::string_view::npos) throw std::logic_error("page template: unterminated <script> element");
    std::string script(markup.substr(content + 1, close - content - 1));
    if (script.find(kTemplateTag) != std::string::npos) {
      throw std::logic_error("page template: a view's script must be fixed text; pass values as data attributes");
    }
    code.scripts.push_back(std::move(script));
    at = close + kScriptClose.size();
  }
  return code;
}

std::string content_security_policy(const InlineSources& sources) {
  std::string policy = "default-src 'self'; script-src";
  append_sources(policy, sources.scripts);
  if (!sources.handlers.empty()) {
    policy += " 'unsafe-hashes'";
    append_sources(policy, sources.handlers);
  }
  if (sources.scripts.empty() && sources.handlers.empty()) policy += " 'none'";
  policy += "; style-src 'self' 'unsafe-inline'; style-src-elem";
  append_sources(policy, sources.styles);
  if (sources.styles.empty()) policy += " 'none'";
  policy +=
      "; style-src-attr 'unsafe-inline'; object-src 'none'; base-uri 'none'; form-action 'self'; "
      "frame-ancestors 'none'";
  return policy;
}

std::string content_security_policy_without_inline_code() {
  return "default-src 'self'; script-src 'none'; style-src 'none'; object-src 'none'; base-uri 'none'; "
         "form-action 'self'; frame-ancestors 'none'";
}

std::vector<std::pair<std::string, std::string>> document_headers(const std::string& policy) {
  return {{"Content-Security-Policy", policy},
          {"X-Frame-Options", "DENY"},
          {"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"}};
}

void add_document_headers(Response& response, const std::string& policy) {
  for (auto& [name, value] : document_headers(policy)) response.set_header(name, std::move(value));
}

}  // namespace meshlark::web
