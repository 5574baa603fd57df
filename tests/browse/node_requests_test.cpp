// Requests beyond a plain page visit: links that send fields and variables,
// partials, files and images.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <variant>

#include "browse/file_routes.h"
#include "browse/request_data.h"
#include "support/page_routes_fixture.h"

namespace meshlark::browse {
namespace {

using mesh::FileResponse;
using mesh::RequestData;
using mesh::ResponseValue;

// The bytes of a literal, embedded zero bytes included.
template <std::size_t N>
std::string bytes_of(const char (&literal)[N]) {
  // N counts the closing zero of the literal, hence the minus one. Passing the literal without a
  // length would stop at its first zero byte and cut most of the samples below short.
  return std::string(literal, N - 1);
}

// The smallest files of each kind that libmagic names by their leading bytes.
const std::string kPng = bytes_of("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0");
const std::string kJpeg = bytes_of("\xff\xd8\xff\xe0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0");
const std::string kGif = bytes_of("GIF89a\x01\x00\x01\x00\x80\x00\x00");
const std::string kWebp = bytes_of("RIFF\x24\0\0\0WEBPVP8 \x18\0\0\0");

// The body is sent as given, so a caller has to percent-encode it. The type is a parameter so that
// a case can send something that is not a form.
web::Request form_request(std::string body, std::string type = "application/x-www-form-urlencoded") {
  web::Request request;
  request.method = "POST";
  request.headers.emplace("Content-Type", std::move(type));
  request.body = std::move(body);
  return request;
}

TEST(RequestDataTest, FormDataIsReadInOrderOrRefusedWithAReason) {
  struct Case {
    const char* name;
    web::Request request;
    std::optional<RequestData> data;  // nothing: refused
  };
  // The form's data entry holds a JSON object: %7B%22field_a%22%3A%22a+b%22%7D decodes to
  // {"field_a":"a b"}. The keys accepted here start with field_ or var_, and values must be text,
  // so the number 3 is refused and not converted. An empty object is a valid submission with no
  // entries, which is not the same as a missing data entry.
  const Case cases[] = {
      {"fields and variables", form_request("data=%7B%22field_name%22%3A%22Ann%20B%22%2C%22var_x%22%3A%221%22%7D"),
       RequestData{{"field_name", "Ann B"}, {"var_x", "1"}}},
      {"empty object", form_request("data=%7B%7D"), RequestData{}},
      {"plus reads as a space", form_request("data=%7B%22field_a%22%3A%22a+b%22%7D"), RequestData{{"field_a", "a b"}}},
      {"no data entry", form_request("other=1"), std::nullopt},
      {"not a form", form_request(R"({"field_a":"x"})", "application/json"), std::nullopt},
      {"not JSON", form_request("data=nope"), std::nullopt},
      {"a list", form_request("data=%5B%5D"), std::nullopt},
      {"a key of neither kind", form_request("data=%7B%22path%22%3A%22%2Fx%22%7D"), std::nullopt},
      {"a value that is no text", form_request("data=%7B%22field_a%22%3A3%7D"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_request_data(c.request);
    if (c.data) {
      // The reason is fetched only when the check fails. On success the variant holds data, and
      // asking it for the string would throw.
      ASSERT_TRUE(std::holds_alternative<RequestData>(read)) << std::get<std::string>(read);
      const auto& data = std::get<RequestData>(read);
      ASSERT_EQ(data.size(), c.data->size());
      // Compared by position, because the order of the entries is part of the result.
      for (std::size_t i = 0; i < data.size(); ++i) {
        EXPECT_EQ(data[i].key, (*c.data)[i].key);
        EXPECT_EQ(data[i].value, (*c.data)[i].value);
      }
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(read));
      // A refusal has to say why, but the wording is left open.
      EXPECT_FALSE(std::get<std::string>(read).empty());
    }
  }
}

TEST(DownloadNameTest, TheNodesNameIsMadeSafeElseThePathsLastSegment) {
  // Slashes, quotes, semicolons and line breaks are taken out, and so are leading dots:
  // "../../etc/passwd" becomes "etcpasswd", while the dot in "report.pdf" stays. When nothing is
  // left of the node's name, the path's last segment is used, and when that is empty too, as in
  // "docs/", the name is "download".
  const struct {
    std::string_view node_name, path, expected;
  } cases[] = {
      {"report.pdf", "docs/other.pdf", "report.pdf"},
      {"../../etc/passwd", "x", "etcpasswd"},
      {"a\"b;c\r\nd.txt", "x", "abcd.txt"},
      {"..hidden", "x", "hidden"},
      {"", "docs/notes v2.txt", "notes v2.txt"},
      {"", "docs/", "download"},
      {"...", "", "download"},
      {"caf\xC3\xA9.txt", "x", "caf\xC3\xA9.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node_name) + " | " + std::string(c.path));
    EXPECT_EQ(download_name(c.node_name, c.path), c.expected);
  }
}

TEST(ImageTypeTest, OnlyTheFourImageKindsAreRecognised) {
  // The content alone decides, as no file name is passed in. SVG is turned away although it is an
  // image format, because it is markup that can carry scripts.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {kPng, "image/png"},
      {kJpeg, "image/jpeg"},
      {kGif, "image/gif"},
      {kWebp, "image/webp"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", std::nullopt},
      {"<html><script>alert(1)</script></html>", std::nullopt},
      {"not allowed", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [data, type] : cases) {
    // Eight bytes are enough to tell the cases apart and keep a failure message from filling up
    // with binary data.
    SCOPED_TRACE(data.substr(0, 8));
    EXPECT_EQ(image_type(data), type);
  }
}

TEST(MaxDownloadTest, TheSettingInMegabytesElseSixtyFour) {
  // 64 shifted by 20 bits is 67,108,864 bytes, so a megabyte here is 1,048,576 bytes.
  EXPECT_EQ(max_download_bytes(base::Json::object()), 64u << 20);
  EXPECT_EQ(max_download_bytes(base::Json{{"max_download_mb", 5}}), 5u << 20);
  // Zero does not mean unlimited or nothing at all; it falls back to the default.
  EXPECT_EQ(max_download_bytes(base::Json{{"max_download_mb", 0}}), 64u << 20);
  // Digits as text are not read as a number here, although the forget_after_days setting does
  // accept them.
  EXPECT_EQ(max_download_bytes(base::Json{{"max_download_mb", "9"}}), 64u << 20);
}

class NodeRequestsTest : public PageRoutesTest {
 protected:
  // Takes the node by value and fills in the shared hash, so a test describes just the part it
  // cares about.
  void serve(ScriptedNode node) {
    node.destination_hash = *base::hex_decode(kHash);
    // Only a node without link steps of its own gets the default page. A test that scripts its
    // link keeps that script.
    if (node.link.steps.empty()) node.link = LinkScript::serving({ResponseValue::Kind::bytes, "default page"});
    stack_->add_node(node);
  }

  // Sends the JSON as the data entry of a form, the shape read_request_data expects; httplib does
  // the encoding. The result is empty if the connection fails, so callers check it before they
  // look at the answer.
  httplib::Result post_form(const std::string& path, const std::string& json) {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_read_timeout(20);
    httplib::Params params{{"data", json}};
    return client.Post(path.c_str(), params);
  }
};

TEST_F(NodeRequestsTest, ALinkWithFieldsSendsThemAsRequestDataAndShowsTheAnswer) {
  make_ready();
  ScriptedNode node;
  node.pages["/page/form.mu"] = {ResponseValue::Kind::bytes, "Thanks, `!Ann`!"};
  serve(node);
  auto result = post_form(std::string("/page/") + kHash + "/form.mu",
                          R"({"field_name":"Ann","field_colors":"red,blue","var_action":"save"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(contains(page_body(result->body), "Ann"));
  // The address bar shows the hash and the page's path, without the /page part that the request to
  // the node has.
  EXPECT_EQ(address_bar(result->body), std::string(kHash) + "/form.mu");
  auto requests = stack_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/page/form.mu");
  ASSERT_TRUE(requests[0].data);
  // Three entries, so the index used below is in range. The order is that of the JSON.
  ASSERT_EQ(requests[0].data->size(), 3u);
  EXPECT_EQ((*requests[0].data)[1].key, "field_colors");
  // Several choices for one field travel as a single text with a comma; they are not split into a
  // list.
  EXPECT_EQ((*requests[0].data)[1].value, "red,blue");
  // A plain visit carries no data at all.
  ASSERT_TRUE(get(std::string("/page/") + kHash + "/form.mu"));
  EXPECT_FALSE(stack_->requests().at(1).data);
}

TEST_F(NodeRequestsTest, BadSubmissionsAreRefusedBeforeTheMesh) {
  make_ready();
  // The node exists and would answer, so a refusal cannot come from an unknown destination.
  serve({});
  // One of each kind: a list, a value that is no text, a key that is neither field nor variable,
  // and text that is not JSON.
  for (const char* json : {"[1]", "{\"field_a\": 1}", "{\"path\": \"/x\"}", "not json"}) {
    SCOPED_TRACE(json);
    auto result = post_form(std::string("/page/") + kHash + "/form.mu", json);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 400);
  }
  // The answer 400 alone would not prove this: the submission has to be judged before a link is
  // opened.
  EXPECT_EQ(stack_->links_opened(), 0);
}

TEST_F(NodeRequestsTest, AFileArrivesAsADownloadWithASafeName) {
  make_ready();
  ScriptedNode node;
  // The length has to be given because the data starts with a zero byte. The name contains a path
  // step and a quote, of which "r1.bin" is left.
  node.files["/file/docs/r.bin"] = FileResponse{"../r\"1.bin", std::string("\0\1\2 data", 8)};
  node.files["/file/plain.txt"] = FileResponse{"", "hello"};
  // Under a file path, but answered with plain bytes as a page would be, the way a node turns a
  // download down.
  node.pages["/file/secret.txt"] = {ResponseValue::Kind::bytes, "not allowed"};
  serve(node);
  auto file = get(std::string("/file/") + kHash + "/docs/r.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, std::string("\0\1\2 data", 8));
  // Together with nosniff and the attachment header, the neutral type makes the browser save the
  // file and not display it, whatever the node put in it.
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file->get_header_value("X-Content-Type-Options"), "nosniff");
  // The name is given twice: in quotes for older clients, and in the extended form that states its
  // character set, which non-ASCII names need.
  EXPECT_EQ(file->get_header_value("Content-Disposition"), "attachment; filename=\"r1.bin\"; filename*=UTF-8''r1.bin");

  auto unnamed = get(std::string("/file/") + kHash + "/plain.txt");
  // The node sent no name, so the last segment of the path is used.
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->get_header_value("Content-Disposition"),
            "attachment; filename=\"plain.txt\"; filename*=UTF-8''plain.txt");

  // Plain bytes are a page: the refusal shows, nothing downloads.
  auto refused = get(std::string("/file/") + kHash + "/secret.txt");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  EXPECT_TRUE(refused->get_header_value("Content-Disposition").empty());
  EXPECT_TRUE(contains(page_body(refused->body), "not allowed"));

  // Every file link opens its link with the download limit, pages with none.
  for (const auto& options : stack_->link_options()) EXPECT_EQ(options.max_response_size, 64u << 20);
}

TEST_F(NodeRequestsTest, AFileOverTheLimitIsRefusedWithItsSizeTheLimitAndWhereToChangeIt) {
  make_ready();
  // Saved before the request, so that the limit is in force when the link is opened.
  state_->settings.save_settings(base::Json{{"max_download_mb", 5}});
  ScriptedNode node;
  // The link comes up and takes the request, then the answer is announced as 80 shifted by 20
  // bits, 83,886,080 bytes, which the message shows as 80.0 MB. No bytes of the file are ever
  // delivered.
  node.link = LinkScript{{mesh::testing::step::establish(), mesh::testing::step::await_request(),
                          mesh::testing::step::fail_too_large(80ull << 20)},
                         false};
  serve(node);
  auto result = get(std::string("/file/") + kHash + "/big.iso");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // The error is a page to read, so it must not be offered for saving.
  EXPECT_TRUE(result->get_header_value("Content-Disposition").empty());
  EXPECT_TRUE(contains(result->body, "<div class=\"error-box\">"));
  EXPECT_TRUE(contains(result->body, "The file is 80.0 MB, over the download limit of 5 MB.")) << result->body;
  EXPECT_TRUE(contains(result->body, "Largest download (MB)")) << result->body;
  // Where to change it stands in place of the reminder to check Reticulum and the hash.
  EXPECT_FALSE(contains(result->body, "Make sure Reticulum is running")) << result->body;
  // One link and no second attempt: trying again would not make the file smaller.
  ASSERT_EQ(stack_->link_options().size(), 1u);
  EXPECT_EQ(stack_->link_options()[0].max_response_size, 5u << 20);
}

TEST_F(NodeRequestsTest, AFileLinkWithFieldsPostsThem) {
  make_ready();
  ScriptedNode node;
  node.files["/file/export.csv"] = FileResponse{"export.csv", "a,b\n"};
  serve(node);
  auto result = post_form(std::string("/file/") + kHash + "/export.csv", R"({"var_format":"csv"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "a,b\n");
  // Using at() makes a missing request throw and fail the test, where [] would read past the end.
  ASSERT_TRUE(stack_->requests().at(0).data);
  EXPECT_EQ(stack_->requests().at(0).data->at(0).key, "var_format");
}

TEST_F(NodeRequestsTest, ImagesComeThroughTheMediaRequestAndOnlyRealImagesShow) {
  make_ready();
  ScriptedNode node;
  node.link = LinkScript::serving({ResponseValue::Kind::other, "False"});
  serve(node);
  // A null type marks a case that must be refused. The last one has no file at all, so the node
  // gives its scripted answer "False", which is no image either.
  const struct {
    const char* name;
    std::optional<FileResponse> file;
    int status;
    const char* type;
  } cases[] = {
      {"png", FileResponse{"a.png", kPng}, 200, "image/png"},
      {"webp", FileResponse{"a.webp", kWebp}, 200, "image/webp"},
      {"html posing as an image", FileResponse{"a.png", "<html><script>x()</script>"}, 415, nullptr},
      {"refused", std::nullopt, 415, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedNode current;
    current.link = LinkScript::serving({ResponseValue::Kind::other, "False"});
    // The file sits under /media and not under the picture's own path, because that path travels
    // inside the request data.
    if (c.file) current.files["/media"] = *c.file;
    // Adding the node again under the same hash gives this case its own answer in place of the
    // last one.
    serve(current);
    // The space is encoded in the address, and the node must get it decoded, as "/img/a b.png"
    // below.
    auto result = get(std::string("/media/") + kHash + "/img/a%20b.png");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.type) {
      EXPECT_EQ(result->get_header_value("Content-Type"), c.type);
      EXPECT_EQ(result->body, c.file->data);
    }
  }
  // Looks at the requests of all the cases, so the refused ones too must have asked in the right
  // form.
  for (const auto& request : stack_->requests()) {
    EXPECT_EQ(request.path, "/media");
    ASSERT_TRUE(request.data);
    ASSERT_EQ(request.data->size(), 2u);
    EXPECT_EQ(request.data->at(0).key, "path");
    EXPECT_EQ(request.data->at(0).value, "/img/a b.png");
    EXPECT_EQ(request.data->at(1).key, "key");
    // The key entry is sent, but with no value, which differs from leaving it out: the size of two
    // above depends on it.
    EXPECT_FALSE(request.data->at(1).value);
  }
}

TEST_F(NodeRequestsTest, APartialIsTheRenderedFragmentOfItsPage) {
  make_ready();
  ScriptedNode node;
  node.pages["/page/clock.mu"] = {ResponseValue::Kind::bytes, ">Now\n12:00"};
  serve(node);
  // The path after the hash includes /page here, unlike the address of an ordinary visit.
  auto result = post_form(std::string("/partial/") + kHash + "/page/clock.mu", R"({"var_pid":"clock"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_TRUE(contains(result->body, "12:00"));
  // A fragment goes into a page that is already shown, so it must not bring a document of its own.
  EXPECT_FALSE(contains(result->body, "<html"));
  EXPECT_EQ(stack_->requests().at(0).data->at(0).key, "var_pid");
  // The partial's link stays open for its refresh.
  EXPECT_EQ(stack_->teardowns(), 0);
  EXPECT_EQ(state_->links.size(), 1u);
}

// Requests from the page shown (partials, images, files, submissions) keep
// the link to the node for the next one; plain visits open a link each and
// tear it down, unless reuse_links is on, when they keep it too and let the
// link to the previous node go when the user moves on.
TEST_F(NodeRequestsTest, PageRequestsKeepTheirLinkAndVisitsOnlyWithTheSetting) {
  // The counts are totals since the start of a case, not steps. With the setting on, both visits
  // and the partials share one link; the other node's visit opens a second and drops the first, so
  // coming back needs a third. With it off, two visits open and close two links, the partials keep
  // a third, and the other node's visit makes four; coming back then reuses the third.
  const struct {
    const char* name;
    bool reuse_links;
    // The two cases use different nodes, so a link kept by the first cannot serve the second and
    // spoil its counts.
    const char* node;
    const char* other;
    int links_after_visits;
    int teardowns_after_visits;
    int links_after_partials;
    int links_after_coming_back;  // a visit to another node, then a partial of the first again
  } cases[] = {
      // On first: with it on, a visit lets go of every other node's kept link.
      {"setting on", true, "0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210", 1, 0, 1, 3},
      {"setting off", false, "00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100", 2, 2, 3, 4},
  };
  make_ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state_->settings.save_settings(base::Json{{"reuse_links", c.reuse_links}});
    for (const char* hash : {c.node, c.other}) {
      ScriptedNode node;
      node.destination_hash = *base::hex_decode(hash);
      node.link = LinkScript::serving({ResponseValue::Kind::bytes, "default page"});
      stack_->add_node(node);
    }
    // The stack counts across both cases, so each one measures from where it started.
    const int links = stack_->links_opened();
    const int teardowns = stack_->teardowns();
    for (const char* page : {"/a.mu", "/b.mu"}) {
      auto visit = get(std::string("/page/") + c.node + page);
      ASSERT_TRUE(visit);
      EXPECT_TRUE(contains(page_body(visit->body), "default page"));
    }
    EXPECT_EQ(stack_->links_opened() - links, c.links_after_visits);
    EXPECT_EQ(stack_->teardowns() - teardowns, c.teardowns_after_visits);
    const std::string partial = std::string("/partial/") + c.node + "/page/clock.mu";
    // Two refreshes, because only the second shows whether the link of the first was kept.
    for (int refresh = 0; refresh < 2; ++refresh) {
      auto part = post_form(partial, R"({"var_pid":"clock"})");
      ASSERT_TRUE(part);
      EXPECT_EQ(part->status, 200);
    }
    EXPECT_EQ(stack_->links_opened() - links, c.links_after_partials);
    // Another node: without the setting the visit's own link is torn down;
    // with it the visit's link is kept and the first node's let go.
    const int before_other = stack_->teardowns();
    ASSERT_TRUE(get(std::string("/page/") + c.other + "/index.mu"));
    EXPECT_EQ(stack_->teardowns(), before_other + 1);
    ASSERT_TRUE(post_form(partial, R"({"var_pid":"clock"})"));
    EXPECT_EQ(stack_->links_opened() - links, c.links_after_coming_back);
  }
}

TEST_F(NodeRequestsTest, AWatchedFetchReportsItsStageAndStopsOnCancel) {
  make_ready();
  ScriptedNode node;
  // Holds the script back until the first report has been checked. Without it the progress could
  // arrive early, and the stage "request" might never be seen. The script and the thread below
  // both hold it, hence the shared pointer.
  auto progress_gate = std::make_shared<mesh::testing::Gate>();
  // A quarter of a 2 MB answer arrives, then nothing more.
  node.link = LinkScript{{mesh::testing::step::establish(), mesh::testing::step::await_request(),
                          mesh::testing::step::wait_for(progress_gate), mesh::testing::step::progress(0.25, 2u << 20)},
                         false};
  serve(node);
  // Needs a thread of its own, because the page request further down blocks until the fetch is
  // over.
  std::thread cancel([this, progress_gate] {
    // Wait until the request is out, then call the fetch off as the Stop button does.
    for (int i = 0; i < 500 && stack_->requests().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
    auto report = get("/fetches/watch1");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, 200);
    EXPECT_TRUE(contains(report->body, R"("stage":"request")")) << report->body;
    // Once the response is announced, the report carries its size with the share.
    progress_gate->open();
    std::string receiving;
    for (int i = 0; i < 500 && !contains(receiving, "receiving"); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      if (auto polled = get("/fetches/watch1")) receiving = polled->body;
    }
    // The share stays a fraction and the size is the whole answer: 2 shifted by 20 bits is
    // 2,097,152 bytes, of which a quarter has come in.
    EXPECT_EQ(receiving, R"({"stage":"receiving","received":0.25,"size":2097152})");
    httplib::Client client("127.0.0.1", server_.port());
    auto result = client.Post("/fetches/watch1/cancel", "{}", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
  });
  // The name after fetch= is what the reports and the cancel call use to find this fetch.
  auto result = get(std::string("/page/") + kHash + "/slow.mu?fetch=watch1");
  // Joined before any check on the result: an ASSERT that leaves the test while the thread is
  // still joinable would end the whole program.
  cancel.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 204);  // the browser stays on the page it shows
  EXPECT_TRUE(result->body.empty());
  // Calling the fetch off also closes its link, so the node is not left sending.
  EXPECT_EQ(stack_->teardowns(), 1);
  auto report = get("/fetches/watch1");
  ASSERT_TRUE(report);
  // A finished fetch can still be asked about, and one that was called off reports "done" as well.
  // A name that was never used gives 404 below.
  EXPECT_TRUE(contains(report->body, R"("stage":"done")"));
  auto unknown = get("/fetches/nothing-here");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

}  // namespace
}  // namespace meshlark::browse
