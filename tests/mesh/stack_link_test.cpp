// Page links behind the seam (StackLink, StackReceipt) on two of our stacks
// wired back to back: requests and the response values the app sees, the
// idle close, and the largest page a link takes.
#include "mesh/stack_link.h"

#include <gtest/gtest.h>

#include <deque>

#include "rns/link_fixture.h"
#include "rns/request_codec.h"
#include "rns/two_stacks_fixture.h"

namespace meshlark::mesh {
namespace {

using rns::testing::packed_bin;
using rns::testing::random_bytes_seeded;
using rns::testing::TwoStacks;

TEST_F(TwoStacks, SeamLinksCarryRequestsAndResponseValuesOfEachKind) {
  struct Case {
    const char* path;
    rns::Response response;
    ResponseValue::Kind kind;
    std::string data;
  };
  rns::Bytes file = random_bytes_seeded(2000, 1);
  std::vector<Case> cases = {
      {"/page/bytes.mu", rns::Response::value(packed_bin(rns::to_bytes("page"))), ResponseValue::Kind::bytes, "page"},
      {"/page/text.mu", rns::Response::value(rns::testing::packed_str("text")), ResponseValue::Kind::text, "text"},
      {"/page/nil.mu", rns::Response::value(rns::msgpack_nil()), ResponseValue::Kind::nothing, ""},
      {"/page/int.mu", rns::Response::value(rns::Bytes{0x07}), ResponseValue::Kind::other, "7"},
      {"/file/f.bin", rns::Response::file(file, rns::testing::packed_str("meta")), ResponseValue::Kind::bytes,
       std::string(file.begin(), file.end())},
  };
  for (const Case& c : cases) {
    rns::RequestHandler handler;
    handler.path = c.path;
    rns::Response response = c.response;
    handler.generator = [response](const rns::RequestContext&) { return response; };
    served->register_request_handler(std::move(handler));
  }
  std::vector<ResponseValue> values;
  int closed = 0;
  auto seam = StackLink::open(
      *stacks[0].links, target,
      [&](LinkPtr link) {
        for (const Case& c : cases) {
          link->request(
              c.path, [&](ReceiptPtr receipt) { values.push_back(receipt->response()); },
              [&](ReceiptPtr) {
                values.push_back({ResponseValue::Kind::other, "failed"});
              },
              15);
        }
      },
      [&](LinkPtr) { ++closed; }, [this] { return now; });
  pump();
  advance(2);
  ASSERT_EQ(values.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(values[i].kind, cases[i].kind);
    EXPECT_EQ(values[i].data, cases[i].data);
  }
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(seam->link()->state(), rns::LinkState::active);
}

TEST_F(TwoStacks, AnIdleSeamLinkIsClosedByTheStackAndForgotten) {
  rns::RequestHandler handler;
  handler.path = "/page/index.mu";
  handler.generator = [](const rns::RequestContext&) { return rns::Response::value(packed_bin(rns::to_bytes("hi"))); };
  served->register_request_handler(std::move(handler));
  int responses = 0, closed = 0, responder_closed = 0;
  served->set_link_established_callback(
      [&](const rns::LinkRef& link) { link->set_closed_callback([&](const rns::LinkRef&) { ++responder_closed; }); });
  // The app keeps no reference to the link it opened.
  StackLink::open(
      *stacks[0].links, target,
      [&](LinkPtr link) {
        link->request(
            "/page/index.mu", [&](ReceiptPtr) { ++responses; }, nullptr, 15);
      },
      [&](LinkPtr) { ++closed; }, [this] { return now; });
  pump();
  EXPECT_EQ(responses, 1);
  advance(29);
  EXPECT_EQ(closed, 0);
  advance(2);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(responder_closed, 1);
  EXPECT_TRUE(stacks[0].links->links().empty());
  EXPECT_TRUE(stacks[1].links->links().empty());
}

// A page fetcher's link to a node (two stacks wired back to back), and a
// node whose pages are as large as the test says.
class PageResponseLimit : public TwoStacks {
 protected:
  // Fetches a page of `size` bytes (sent uncompressed, as a file response);
  // the response's byte count, or -1 when the fetch failed.
  long fetch_page_of(std::size_t size) {
    rns::RequestHandler handler;
    handler.path = "/page/big.mu";
    handler.auto_compress = false;
    handler.generator = [size](const rns::RequestContext&) { return rns::Response::file(rns::Bytes(size, 'x')); };
    served->register_request_handler(std::move(handler));
    long result = -2;
    auto seam = StackLink::open(
        *stacks[0].links, target,
        [&](LinkPtr link) {
          link->request(
              "/page/big.mu", [&](ReceiptPtr receipt) { result = static_cast<long>(receipt->response().data.size()); },
              [&](ReceiptPtr) { result = -1; }, 60);
        },
        nullptr, [this] { return now; });
    pump();
    for (int i = 0; i < 400 && result == -2; ++i) advance(0.25, 0.25);
    return result;
  }
};

TEST_F(PageResponseLimit, APageOverTheLimitIsRefusedBeforeAnyPartMoves) {
  EXPECT_EQ(fetch_page_of(kMaxPageResponseSize + 1), -1);
}

TEST_F(PageResponseLimit, APageWellUnderTheLimitArrives) { EXPECT_EQ(fetch_page_of(64 * 1024), 64 * 1024); }

}  // namespace
}  // namespace meshlark::mesh
