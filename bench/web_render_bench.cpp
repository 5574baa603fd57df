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

// The nodes view with N nodes heard.
void BM_RenderNodes(benchmark::State& state) {
  std::vector<meshlark::browse::SightingRecord> nodes;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < state.range(0); ++i) {
    char hash[33];
    std::snprintf(hash, sizeof hash, "%032x", i);
    nodes.push_back({hash, "Node <" + std::to_string(i) + ">", now, now, i + 1});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(meshlark::web::render_template("nodes", meshlark::browse::nodes_params(nodes)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenderNodes)->Arg(0)->Arg(10)->Arg(500);

// The bookmarks view with N bookmarks (rendering only; the file is not read).
void BM_RenderBookmarks(benchmark::State& state) {
  std::vector<meshlark::browse::Bookmark> bookmarks;
  for (int i = 0; i < state.range(0); ++i) {
    bookmarks.push_back({"0123456789abcdef0123456789abcdef/page/" + std::to_string(i) + ".mu", "Page " +
                                                                                                   std::to_string(i)});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(meshlark::web::render_template("bookmarks", meshlark::browse::bookmarks_params(bookmarks)));
  }
}
BENCHMARK(BM_RenderBookmarks)->Arg(10)->Arg(500);

void BM_ScriptString(benchmark::State& state) {
  const std::string text = "0123456789abcdef0123456789abcdef/page/\"quoted\" <tag> & caf\u00e9.mu";
  for (auto _ : state) benchmark::DoNotOptimize(meshlark::web::script_string(text));
}
BENCHMARK(BM_ScriptString);

}  // namespace
