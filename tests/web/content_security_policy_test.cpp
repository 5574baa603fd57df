// What the views' documents may run and who may frame them: the hashes, the
// inline code found in the template's files, each view's policy against the
// code it really holds, and the headers on the wire.
#include "web/content_security_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "browse/routes.h"
#include "messaging/routes.h"
#include "support/web_fixture.h"
#include "web/template.h"

namespace meshlark::web {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The policy's directives, by name, each with its source list.
std::map<std::string, std::vector<std::string>> directives_of(const std::string& policy) {
  std::map<std::string, std::vector<std::string>> out;
  std::stringstream directives(policy);
  std::string directive;
  while (std::getline(directives, directive, ';')) {
    std::stringstream words(directive);
    std::string name;
    words >> name;
    if (name.empty()) continue;
    EXPECT_FALSE(out.contains(name)) << "directive given twice: " << name;
    auto& sources = out[name];
    for (std::string source; words >> source;) sources.push_back(source);
  }
  return out;
}

bool allows(const std::vector<std::string>& sources, const std::string& source) {
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

TEST(HashSource, IsTheBase64SHA256OfTheUtf8Text) {
  const struct {
    std::string text;
    std::string source;
  } cases[] = {
      {"", "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"},
      {"alert(1)", "'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='"},
      {"histNav(-1)", "'sha256-kHKbomJU00QfN1ZE7SalJ8EIGNcxWytAvR0uyJj5zpg='"},
      {"\u00e9", "'sha256-SplVfkAzw1Od4utlRyAXytX5VX96BiWgnxw/biumnEw='"},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_source(c.text), c.source) << c.text;
}

TEST(InlineCode, ScriptContentsAndHandlerValuesExactlyAsWritten) {
  const InlineCode code = inline_code_of(
      "<button onclick=\"histNav(-1)\">\u2039</button>\n"
      "<input type=\"checkbox\"{{#on}} checked{{/on}} onchange=\"save('k', this.checked)\">\n"
      "<p>turn it on and off</p><a href=\"/\" onClick=\"go()\">x</a>\n"
      "<script>\n\"use strict\";\nconst a = 1 < 2;\n</script><script>f();</script>");
  EXPECT_THAT(code.scripts, ElementsAre("\n\"use strict\";\nconst a = 1 < 2;\n", "f();"));
  EXPECT_THAT(code.handlers, ElementsAre("histNav(-1)", "save('k', this.checked)", "go()"));
  EXPECT_THAT(inline_code_of("<p>No code here.</p>").scripts, IsEmpty());
}

TEST(InlineCode, RefusesWhatNoHashWorkedOutBeforeARenderCouldAllow) {
  for (const char* markup : {
           "<button onclick=\"deleteBm({{addr_js}}, this)\">",  // a value in a handler
           "<script>const x = {{{value}}};</script>",           // a value in a script
           "<script src=\"/x.js\"></script>",                   // a script with attributes
           "<script>never closed",
           "<button onclick='go()'>",  // not in double quotes
           "<button onclick=go()>",
           "<button onclick=\"say(&quot;hi&quot;)\">",  // a character reference
       }) {
    EXPECT_THROW(inline_code_of(markup), std::logic_error) << markup;
  }
}

TEST(Policy, ScriptsOnlyByHashNothingFramesAndNothingEvaluates) {
  const struct {
    const char* name;
    InlineSources sources;
    std::vector<std::string> script_src;
  } cases[] = {
      {"scripts and handlers",
       {{"'sha256-a'"}, {"'sha256-h'"}, {"'sha256-s'"}},
       {"'sha256-a'", "'unsafe-hashes'", "'sha256-h'"}},
      {"scripts only", {{"'sha256-a'", "'sha256-b'"}, {}, {"'sha256-s'"}}, {"'sha256-a'", "'sha256-b'"}},
      {"no inline code", {}, {"'none'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string policy = content_security_policy(c.sources);
    EXPECT_THAT(policy, Not(HasSubstr("unsafe-eval")));
    auto directives = directives_of(policy);
    EXPECT_EQ(directives["script-src"], c.script_src);
    EXPECT_THAT(directives["default-src"], ElementsAre("'self'"));
    EXPECT_THAT(directives["frame-ancestors"], ElementsAre("'none'"));
    EXPECT_THAT(directives["object-src"], ElementsAre("'none'"));
    EXPECT_THAT(directives["base-uri"], ElementsAre("'none'"));
    EXPECT_EQ(directives["style-src-elem"],
              c.sources.styles.empty() ? std::vector<std::string>{"'none'"} : c.sources.styles);
    EXPECT_THAT(directives["style-src-attr"], ElementsAre("'unsafe-inline'"));
  }
  auto strict = directives_of(content_security_policy_without_inline_code());
  EXPECT_THAT(strict["script-src"], ElementsAre("'none'"));
  EXPECT_THAT(strict["style-src"], ElementsAre("'none'"));
  EXPECT_THAT(strict["frame-ancestors"], ElementsAre("'none'"));
}

// Every view, rendered with hostile values and with markup a faulty renderer
// might let through in the page body: the policy allows each script element
// and handler the template wrote, and none of the injected ones.
TEST(ViewPolicy, AllowsTheTemplatesInlineCodeAndNothingInjected) {
  const std::string injected_script = "alert(document.cookie)";
  const std::string injected_handler = "alert(2)";
  Params hostile = {
      {"title", "T</script><script>alert(3)</script>"},
      {"current_addr", "ab\"<c>&d'</script><script>alert(1)</script>\u2028"},
      {"page_html", "<p>x<script>" + injected_script + "</script><img src=x onerror=\"" + injected_handler +
                        "\"><span style=\"color:#ff0000\">red</span></p>"},
      {"bookmarks", {{{"addr", "a\"b"}, {"caption", "c"}, {"addr_js", "\"a\\\"b\""}}}},
      {"has_messages", true},
      {"messages", {{{"dom_id", "msg-1"}, {"id_js", "\"1\""}, {"inbound", true}}}},
      {"has_peers", true},
      {"peers", {{{"name", "P"}, {"hash_js", "\"p\""}}}},
      {"has_nodes", true},
      {"nodes", {{{"hash", "h"}, {"href", "/page/h"}}}},
      {"has_any_nodes", true},
      {"node_rows_html", "<tr><td><script>" + injected_script + "</script></td></tr>"},
      {"has_heard_before", true},
      {"heard_before_rows_html", "<tr><td><img src=x onerror=\"" + injected_handler + "\"></td></tr>"},
  };
  for (const char* mode :
       {"welcome", "error", "page", "nodes", "bookmarks", "about", "messages", "compose", "no-such-view"}) {
    SCOPED_TRACE(mode);
    for (int render = 0; render < 2; ++render) {  // the second may come from the memo of renders
      const Document document = render_template_document(mode, hostile);
      auto directives = directives_of(document.policy);
      const auto& scripts = directives["script-src"];
      const InlineCode code = inline_code_of(document.html);
      ASSERT_FALSE(code.scripts.empty());
      for (const auto& script : code.scripts) {
        EXPECT_EQ(allows(scripts, hash_source(script)), script != injected_script) << script;
      }
      for (const auto& handler : code.handlers) {
        EXPECT_EQ(allows(scripts, hash_source(handler)), handler != injected_handler) << handler;
      }
      EXPECT_TRUE(allows(scripts, "'unsafe-hashes'"));  // the back and forward buttons have handlers
      EXPECT_FALSE(allows(scripts, "'unsafe-inline'"));
      // The one <style> element, by its hash.
      const auto open = document.html.find("<style>") + 7;
      const std::string style = document.html.substr(open, document.html.find("</style>") - open);
      EXPECT_THAT(directives["style-src-elem"], ElementsAre(hash_source(style)));
    }
  }
}

class DocumentHeadersTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    start([](HttpServer& server, app::State& state) {
      browse::install_routes(server.routes(), state.browse);
      messaging::install_routes(server.routes(), state.messaging);
    });
  }
};

TEST_F(DocumentHeadersTest, EveryViewCarriesItsPolicyAndTheFramingHeaders) {
  for (const char* path : {"/", "/nodes", "/bookmarks", "/about", "/go?addr=", "/go?addr=abcd", "/page/abcd/index.mu",
                           "/messages", "/messages/compose"}) {
    SCOPED_TRACE(path);
    auto result = get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(result->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(result->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(result->get_header_value_count("Content-Security-Policy"), 1u);
    auto directives = directives_of(result->get_header_value("Content-Security-Policy"));
    EXPECT_THAT(directives["frame-ancestors"], ElementsAre("'none'"));
    // The shell's script is allowed by its hash.
    const InlineCode code = inline_code_of(result->body);
    ASSERT_FALSE(code.scripts.empty());
    EXPECT_TRUE(allows(directives["script-src"], hash_source(code.scripts.back())));
  }
}

TEST_F(DocumentHeadersTest, EveryOtherResponseIsNotSniffed) {
  const struct {
    const char* method;
    const char* path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"GET", "/api/messages", {}, 200},
      {"GET", "/raw/abcd", {}, 503},  // the mesh is not ready: plain text
      {"POST", "/bookmarks/add", {}, 400},
      {"GET", "/no/such/route", {}, 404},
      {"GET", "/", {{"Host", "evil.example"}}, 403},
      {"GET", "/nodes", {{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = std::string(c.method) == "GET" ? client().Get(c.path, c.headers)
                                                 : client().Post(c.path, c.headers, "{}", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(result->get_header_value("Content-Type"), Not(HasSubstr("text/html")));
  }
}

}  // namespace
}  // namespace meshlark::web
