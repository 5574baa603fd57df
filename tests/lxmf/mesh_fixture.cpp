#include "mesh_fixture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "rns/packet.h"

namespace meshlark::lxmf::testing {

double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool eventually(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

Wire::Wire() = default;
Wire::~Wire() = default;

void Wire::attach(MeshNode* node) {
  std::lock_guard lock(mutex_);
  nodes_.push_back(node);
}

void Wire::detach(MeshNode* node) {
  std::lock_guard lock(mutex_);
  std::erase(nodes_, node);
}

void Wire::carry(MeshNode* from, rns::Bytes raw) {
  executor_.post([this, from, raw = std::move(raw)] {
    std::lock_guard lock(mutex_);
    for (MeshNode* node : nodes_) {
      if (node != from) node->receive(raw);
    }
  });
}

MeshNode::MeshNode(Wire& wire, std::string name) : wire_(wire), name_(std::move(name)) {
  executor_ = std::make_unique<rns::CallbackExecutor>();
  rns::Transport::Options options;
  options.register_delay = 0.05;
  options.reannounce_after_attach = 0.05;
  rns::CallbackExecutor* executor = executor_.get();
  transport_ = std::make_unique<rns::Transport>(
      log_, [executor](rns::Transport::Task task) { executor->post(std::move(task)); }, options);
  links_ = std::make_unique<rns::LinkManager>(
      *transport_, [executor](std::function<void()> task) { executor->post(std::move(task)); }, wall_clock, log_);
  transport_->attached(this, wall_clock());
  wire_.attach(this);
  ticker_ = std::thread([this] {
    while (!stopping_) {
      executor_->post([this] {
        const double now = wall_clock();
        transport_->jobs(now);
        links_->jobs(now);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

MeshNode::~MeshNode() {
  stopping_ = true;
  ticker_.join();
  wire_.detach(this);
  run([] {});  // let queued work finish while everything still exists
  executor_.reset();
}

bool MeshNode::send(rns::ByteView raw) {
  rns::Bytes copy(raw.begin(), raw.end());
  {
    std::lock_guard lock(sent_mutex_);
    sent_.push_back(copy);
  }
  if (!silent) wire_.carry(this, std::move(copy));
  return true;
}

void MeshNode::receive(const rns::Bytes& raw) {
  if (silent) return;
  transport_->inbound(raw, wall_clock());
}

std::vector<rns::Bytes> MeshNode::sent() const {
  std::lock_guard lock(sent_mutex_);
  return sent_;
}

void MeshNode::run(const std::function<void()>& task) {
  std::promise<void> done;
  auto future = done.get_future();
  executor_->post([&] {
    task();
    done.set_value();
  });
  future.wait();
}

StackAccess MeshNode::access(std::function<double()> clock) {
  StackAccess access;
  access.transport = transport_.get();
  access.links = links_.get();
  access.clock = clock ? std::move(clock) : std::function<double()>(wall_clock);
  // LXMF_TEST_LOG=1 shows the routers' log on stderr.
  if (std::getenv("LXMF_TEST_LOG")) {
    access.log = [name = name_](const std::string& text) {
      std::fprintf(stderr, "%.3f [%s] %s\n", wall_clock(), name.c_str(), text.c_str());
    };
  }
  return access;
}

}  // namespace meshlark::lxmf::testing
