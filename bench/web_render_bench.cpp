// The cost of one page render: parsed templates come from a pool (one parse
// per view and concurrent render, not one per request), so what remains is
// converting the view's parameters and rendering them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "browse/bookmarks.h"
#include "browse/shell_views.h"
#include "web/template.h"

namespace {

using meshlark::web::Params;

void BM_RenderHome(benchmark::State& state) {
  const Params params = meshlark::browse::home_params();
  for (auto _ : state) {
    benchmark::DoNotOptimize(meshlark::web::render_template("welcome", params));
  }
}
BENCHMARK(BM_RenderHome);

void BM_RenderAbout(benchmark::State& state) {
  const Params params = meshlark::browse::about_params();
  for (auto _ : state) {
    benchmark::DoNotOptimize(meshlark::web::render_template("about", params));
  }
}
BENCHMARK(BM_RenderAbout);

// The nodes view with N nodes heard this session, a second apart, and as
// many heard in an earlier run; the second argument 1 shows every row
// (/nodes?all=1), 0 the newest 500 of each list.
void BM_RenderNodes(benchmark::State& state) {
  std::vector<meshlark::browse::SightingRecord> nodes;
  std::vector<meshlark::browse::RememberedSighting> before;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < state.range(0); ++i) {
    char hash[33];
    std::snprintf(hash, sizeof hash, "%032x", i);
    const auto heard = now - std::chrono::seconds(i);
    nodes.push_back({hash, "Node <" + std::to_string(i) + ">", heard, heard, i + 1});
    std::snprintf(hash, sizeof hash, "%032x", i + 1'000'000);
    before.push_back(
        {hash, "Earlier " + std::to_string(i), heard - std::chrono::hours(30), heard - std::chrono::hours(3)});
  }
  const bool all = state.range(1) != 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        meshlark::web::render_template("nodes", meshlark::browse::nodes_params(nodes, before, now, all)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderNodes)
    ->Args({0, 0})
    ->Args({10, 0})
    ->Args({500, 0})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({5000, 1});

// The bookmarks view with N bookmarks (rendering only; the file is not read).
void BM_RenderBookmarks(benchmark::State& state) {
  std::vector<meshlark::browse::Bookmark> bookmarks;
  for (int i = 0; i < state.range(0); ++i) {
    bookmarks.push_back(
        {"0123456789abcdef0123456789abcdef/page/" + std::to_string(i) + ".mu", "Page " + std::to_string(i)});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        meshlark::web::render_template("bookmarks", meshlark::browse::bookmarks_params(bookmarks)));
  }
}
BENCHMARK(BM_RenderBookmarks)->Arg(10)->Arg(500);

void BM_ScriptString(benchmark::State& state) {
  const std::string text = "0123456789abcdef0123456789abcdef/page/\"quoted\" <tag> & caf\u00e9.mu";
  for (auto _ : state) benchmark::DoNotOptimize(meshlark::web::script_string(text));
}
BENCHMARK(BM_ScriptString);

}  // namespace
