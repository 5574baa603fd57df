// The messaging side's costs that grow with the store: one persist of a full
// store (500 records, written whole and flushed to disk at every change), one
// render of the messages view over a full store, and an insertion at the cap.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "app/state.h"
#include "messaging/message_store.h"
#include "messaging/persistence.h"
#include "messaging/views.h"
#include "web/template.h"

namespace {

using meshlark::base::Json;
namespace messaging = meshlark::messaging;

Json realistic_record(int i) {
  Json record = Json::object();
  const bool inbound = i % 2 == 0;
  record["id"] = inbound ? "9f86d081884c7d659a2feaa0c55ad0" + std::to_string(10 + i % 90)
                         : "out_17345678" + std::to_string(10 + i % 90) + ".123456";
  record["source_hash"] = "a1a2a3a4a5a6a7a8a9aaabacadaeafb0";
  record["source_name"] = inbound ? "Caf\xC3\xA9 relay" : "You";
  if (!inbound) {
    record["dest_hash"] = "c1c2c3c4c5c6c7c8c9cacbcccdcecfd0";
    record["dest_name"] = "Bob";
  }
  record["title"] = "Subject " + std::to_string(i);
  record["content"] = std::string(200 + (i * 37) % 600, 'x') + " <b>&</b> \xE2\x9C\x89";
  record["timestamp"] = 1734567890.123456 + i;
  record["direction"] = inbound ? "inbound" : "outbound";
  record["state"] = inbound ? "delivered" : "sent";
  if (!inbound) record["method"] = "direct";
  return record;
}

// A state over a private home directory holding a full store.
struct Bed {
  Bed() {
    std::string pattern = (std::filesystem::temp_directory_path() / "meshlark-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    home = pattern;
    state =
        std::make_unique<meshlark::app::State>(meshlark::app::Options{}, meshlark::base::Paths::under(home, home), out);
    for (int i = 0; i < static_cast<int>(messaging::MAX_MESSAGES); ++i)
      state->message_store.insert_front(realistic_record(i), false);
    meshlark::base::ensure_data_dir(state->paths);
    state->settings.save_settings(Json{{"save_messages", true}});
  }
  ~Bed() {
    state.reset();
    std::filesystem::remove_all(home);
  }
  std::filesystem::path home;
  std::ostringstream out;
  std::unique_ptr<meshlark::app::State> state;
};

void BM_PersistFullStore(benchmark::State& bench) {
  Bed bed;
  for (auto _ : bench) messaging::persist_messages(bed.state->messaging);
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) *
                          static_cast<std::int64_t>(std::filesystem::file_size(bed.state->paths.messages_file)));
}
BENCHMARK(BM_PersistFullStore)->Unit(benchmark::kMillisecond);

void BM_RenderMessagesViewFullStore(benchmark::State& bench) {
  Bed bed;
  for (auto _ : bench) {
    auto html = meshlark::web::render_view(bed.state->view_globals, "messages",
                                           messaging::messages_page_params(bed.state->messaging));
    benchmark::DoNotOptimize(html);
  }
}
BENCHMARK(BM_RenderMessagesViewFullStore)->Unit(benchmark::kMillisecond);

void BM_InsertAtCap(benchmark::State& bench) {
  messaging::MessageStore store;
  for (int i = 0; i < static_cast<int>(messaging::MAX_MESSAGES); ++i) store.insert_front(realistic_record(i), false);
  const Json record = realistic_record(7);
  for (auto _ : bench) store.insert_front(record, true);
}
BENCHMARK(BM_InsertAtCap);

}  // namespace
