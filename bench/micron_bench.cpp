// Renderer throughput in bytes of page text per second, on a large page of
// the kind nodes serve and on pages built to be hard.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "micron/renderer.h"
#include "micron/standard_renderer.h"

namespace {

using meshlark::micron::micron_to_html;
using meshlark::micron::render_standard_micron;

// The same page can be written in Meshlark's dialect or in standard Micron.
enum class Syntax { kMeshlark, kStandard };

constexpr std::string_view kBase = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";

// About `size` bytes of a node's pages: headings, dividers, prose with some
// bold, underline, colours and links, a little markup-like text and non-ASCII.
// Both syntaxes draw the same random choices, so they hold the same page.
std::string realistic_page(std::size_t size, Syntax syntax = Syntax::kMeshlark) {
  static constexpr std::string_view kWords[] = {
      "the",       "mesh",  "node",   "Reticulum", "network",     "page",        "is",        "a",
      "of",        "and",   "to",     "LXMF",      "messages",    "propagation", "announce",  "link",
      "peer",      "über",  "café",   "в",         "сети",        "ネット",      "path",      "transport",
      "interface", "LoRa",  "packet", "identity",  "keys",        "&",           "<3",        "\"quoted\"",
      "it's",      "1.2.0", "(beta)", "—",         "destination", "hash",        "bandwidth", "radio"};
  static constexpr char kHex[] = "0123456789abcdef";
  const bool standard = syntax == Syntax::kStandard;
  std::mt19937 random(42);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const auto word = [&] { return std::string(kWords[pick(std::size(kWords))]); };
  std::string page;
  page.reserve(size + 256);
  while (page.size() < size) {
    switch (pick(12)) {
      case 0:
        page += std::string(1 + pick(3), '>') + " Section " + std::to_string(pick(100)) +
                (standard ? " `F59foverview`f\n" : " `Fblue`overview`f\n");
        break;
      case 1: page += "-----\n"; break;
      case 2: page += "\n"; break;
      case 3:
        page += standard
                    ? "`[Home`" + std::string(kBase) +
                          ":/page/index.mu] | `[About`:/page/about.mu] | "
                          "`[Files`:/page/files/list.mu]\n"
                    : "`[Home`=" + std::string(kBase) + "/index.mu` | `[About`:/about.mu` | `[Files`=/files/list.mu`\n";
        break;
      default: {
        const std::size_t words = 8 + pick(20);
        for (std::size_t w = 0; w < words; ++w) {
          if (w) page += ' ';
          switch (pick(40)) {
            case 0: page += standard ? "`!" + word() + "`!" : "`!`" + word() + "`!!`"; break;
            case 1: page += standard ? "`_" + word() + "`_" : "`_`" + word() + "`__`"; break;
            case 2:
              if (standard) {
                const std::size_t colour = pick(256);
                page += std::string{'`', 'F', kHex[colour >> 4], kHex[colour & 15], 'a'} + word() + "`f";
              } else {
                page += "`F" + std::to_string(pick(256)) + "`" + std::string(kWords[pick(std::size(kWords))]) + "`f`";
              }
              break;
            case 3: page += standard ? "`Bg50" + word() + "`b" : "`Bgrey`" + word() + "`b`"; break;
            case 4:
              if (standard) {
                const std::string label = word();
                page += "`[" + label + "`:/page/" + std::to_string(pick(99)) + ".mu]";
              } else {
                page += "`[" + std::string(kWords[pick(std::size(kWords))]) + "`:/page/" + std::to_string(pick(99)) +
                        ".mu`";
              }
              break;
            default: page += word();
          }
        }
        page += ".\n";
      }
    }
  }
  return page;
}

void run(benchmark::State& state, const std::string& page) {
  for (auto _ : state) {
    std::string html = micron_to_html(page, kBase);
    benchmark::DoNotOptimize(html.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}

constexpr std::size_t kPageSize = 4 << 20;

void BM_RealisticPage(benchmark::State& state) {
  static const std::string page = realistic_page(kPageSize);
  run(state, page);
}

// The realistic page written in standard Micron, through its renderer.
void BM_StandardRealisticPage(benchmark::State& state) {
  static const std::string page = realistic_page(kPageSize, Syntax::kStandard);
  std::size_t html_bytes = 0;
  for (auto _ : state) {
    std::string html = render_standard_micron(page, kBase).html;
    html_bytes = html.size();
    benchmark::DoNotOptimize(html.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
  state.counters["html_bytes"] = static_cast<double>(html_bytes);
}

// Standard Micron built to be hard: every character a code, and a link to an
// anchor declared later on every line (their targets are filled in at the end).
void BM_StandardManyCodes(benchmark::State& state) {
  static const std::string page = [] {
    std::string p;
    for (int n = 0; p.size() < kPageSize; ++n) {
      p += "`!`*`_`Ff00x`B00fy`x`Fg50`FTabcdefz`` `[go`#a" + std::to_string(n) + "] `:a" + std::to_string(n) + "\n";
    }
    return p;
  }();
  for (auto _ : state) {
    std::string html = render_standard_micron(page, kBase).html;
    benchmark::DoNotOptimize(html.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}

// Plain prose in one line without a single line feed.
void BM_OneLongLine(benchmark::State& state) {
  static const std::string page = [] {
    std::string p = realistic_page(kPageSize);
    for (char& c : p)
      if (c == '\n') c = ' ';
    return p;
  }();
  run(state, page);
}

// One line that opens a hundred thousand elements and closes half of them
// out of order, so that every closing tag is owed at the end of the line.
void BM_DeepFormatting(benchmark::State& state) {
  static const std::string page = [] {
    std::string p;
    while (p.size() < kPageSize / 2) p += "`!`a`_`b`Fred`c`B42`d";
    while (p.size() < kPageSize) p += "`!!`__`f";
    return p;
  }();
  run(state, page);
}

// Backticks only: every pair is an empty code written out literally.
void BM_ManyBackticks(benchmark::State& state) {
  static const std::string page(kPageSize, '`');
  run(state, page);
}

// Short unknown codes, links without destinations and invalid colours.
void BM_ManyCodes(benchmark::State& state) {
  static const std::string page = [] {
    std::string p;
    while (p.size() < kPageSize) p += "`x`y`[L`=`Fnope`z`F9`w`f`\n";
    return p;
  }();
  run(state, page);
}

// Nothing but characters that need escaping.
void BM_EscapeHeavy(benchmark::State& state) {
  static const std::string page = [] {
    std::string p;
    while (p.size() < kPageSize) p += "<a href=\"x\">&amp;'</a>\n";
    return p;
  }();
  run(state, page);
}

// Decoding a fetched page, for comparison.
void BM_DecodeUtf8(benchmark::State& state) {
  static const std::string page = realistic_page(kPageSize);
  for (auto _ : state) {
    std::string text = meshlark::base::decode_utf8_replace(page);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}

BENCHMARK(BM_RealisticPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardRealisticPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardManyCodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLongLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepFormatting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyBackticks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManyCodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EscapeHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeUtf8)->Unit(benchmark::kMillisecond);

}  // namespace
