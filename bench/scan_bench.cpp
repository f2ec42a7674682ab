// scan_page over hostile and large pages: 5 MiB of one tag nested without end (div, b, a,
// table, and table cells), and a page of 250,000 flat file links. Each must stay linear in the
// page size; the argument is the page size in KiB for the nested shapes, so runs at two sizes
// show the growth.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "core/url.hpp"
#include "grabber/scan.hpp"

namespace {

std::string nested_page(const std::string& unit, size_t bytes) {
  std::string html = "<a href=/x.zip>x</a>";
  html.reserve(bytes + unit.size());
  while (html.size() + unit.size() <= bytes) html += unit;
  return html;
}

// "<a href=NAME.7z></a>" with four base-36 letters per name: 250,000 links in 4.8 MiB.
std::string flat_links_page(size_t links) {
  std::string html;
  html.reserve(links * 20);
  for (size_t i = 0; i < links; ++i) {
    char name[4];
    size_t n = i;
    for (char& c : name) {
      const size_t d = n % 36;
      c = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
      n /= 36;
    }
    html += "<a href=";
    html.append(name, 4);
    html += ".7z></a>";
  }
  return html;
}

void run(benchmark::State& state, const std::string& html, size_t expect_links) {
  const ovik::Url page = *ovik::parse_url("https://site.test/dir/index.html");
  size_t found = 0;
  for (auto _ : state) {
    auto result = ovik::scan_page(html, page);
    found = result.links.size();
    benchmark::DoNotOptimize(result.links.data());
  }
  if (found != expect_links) state.SkipWithError("unexpected number of links");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  state.counters["MiB"] = static_cast<double>(html.size()) / (1024.0 * 1024.0);
}

// BM_Nested/<shape>/<KiB>, one per shape.
const bool kNestedRegistered = [] {
  const std::pair<const char*, const char*> shapes[] = {{"div", "<div>"},
                                                        {"b", "<b>"},
                                                        {"a", "<a>"},
                                                        {"table", "<table>"},
                                                        {"table_cell", "<table><tr><td>"},
                                                        {"a_href", "<a href=/x.zip>"}};
  for (const auto& [name, unit] : shapes) {
    benchmark::RegisterBenchmark((std::string("BM_Nested/") + name).c_str(),
                                 [unit = std::string(unit)](benchmark::State& state) {
                                   const auto bytes = static_cast<size_t>(state.range(0)) * 1024;
                                   run(state, nested_page(unit, bytes), 1);
                                 })
        ->Arg(256)
        ->Arg(5120)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

void BM_FlatLinks(benchmark::State& state) {
  const auto links = static_cast<size_t>(state.range(0));
  run(state, flat_links_page(links), links);
}
BENCHMARK(BM_FlatLinks)->Arg(250000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
