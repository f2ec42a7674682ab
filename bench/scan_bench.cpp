// scan_page over hostile and large pages: 5 MiB of one tag nested without end (div, b, a,
// table, and table cells), a page of 250,000 flat file links, and 5 MiB pages of 279,618 anchors
// that link to other pages (all of them, or all but 5,000 files). Each must stay linear in the
// page size; the argument is the page size in KiB for the nested shapes, so runs at two sizes
// show the growth.
//
// With --command (built with the tests' loopback server), each 5 MiB shape goes instead through
// the whole page-scan command as the application runs it: fetched over HTTP from a local server,
// scanned, and handed to the grabber over a real store. It prints the wall time and the peak
// resident memory above the process's resident memory before the command, medians of 5 runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/url.hpp"
#include "grabber/scan.hpp"
#ifdef OVIK_BENCH_COMMAND
#include "app/commands/scan.hpp"
#include "bench_engine.hpp"
#include "peak_memory.hpp"
#include "support/http_server.hpp"
#endif

namespace {

std::string nested_page(const std::string& unit, size_t bytes) {
  std::string html = "<a href=/x.zip>x</a>";
  html.reserve(bytes + unit.size());
  while (html.size() + unit.size() <= bytes) html += unit;
  return html;
}

// The i-th name of four base-36 letters.
void append_name(std::string& html, size_t i) {
  for (int k = 0; k < 4; ++k, i /= 36) {
    const size_t d = i % 36;
    html += static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
  }
}

// "<a href=NAME.7z></a>" with four base-36 letters per name: 250,000 links in 4.8 MiB.
std::string flat_links_page(size_t links) {
  std::string html;
  html.reserve(links * 20);
  for (size_t i = 0; i < links; ++i) {
    html += "<a href=";
    append_name(html, i);
    html += ".7z></a>";
  }
  return html;
}

// A 5 MiB page of 279,618 anchors ("<a href=/qNAME/>", four base-36 letters per name), all of
// them links to other pages except the first `files` ones, which link to NAME.7z; text fills
// the rest of the 5 MiB. A page of links to pages is counted to its end: no limit stops it.
constexpr size_t kManyLinks = 279618;
std::string many_links_page(size_t files) {
  std::string html;
  html.reserve(5u << 20);
  for (size_t i = 0; i < kManyLinks; ++i) {
    html += i < files ? "<a href=/f" : "<a href=/q";
    append_name(html, i);
    html += i < files ? ".7z>" : "/>";
  }
  html += "<p>";
  while (html.size() + 64 < (5u << 20) - 1024) html += "words of text between the links, words. ";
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

// BM_ManyLinks/<file links among the 279,618>: 0 (all of them pages) and 5,000.
void BM_ManyLinks(benchmark::State& state) {
  const auto files = static_cast<size_t>(state.range(0));
  run(state, many_links_page(files), files);
}
BENCHMARK(BM_ManyLinks)->Arg(0)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef OVIK_BENCH_COMMAND
using ovik::bench::reset_peak;
using ovik::bench::status_kb;

int run_commands() {
  std::vector<std::pair<std::string, std::string>> shapes = {
      {"nested div", "<div>"},
      {"nested b", "<b>"},
      {"nested a", "<a>"},
      {"nested table", "<table>"},
      {"nested table cells", "<table><tr><td>"},
      {"<a href=/x.zip> repeated", "<a href=/x.zip>"},
      {"250,000 flat links", ""},
      {"279,618 links to pages", "pages"},
      {"279,618 links, 5,000 to files", "files"}};
  std::printf("| page | wall time (median of 5) | peak RSS above before (median) | answer |\n");
  std::printf("|---|---|---|---|\n");
  for (const auto& [name, unit] : shapes) {
    ovik::bench::BenchEngine bench("scan");
    ovik::test::HttpServer server;
    {
      ovik::test::Resource r;
      if (unit.empty())
        r.body = flat_links_page(250000);
      else if (unit == "pages")
        r.body = many_links_page(0);
      else if (unit == "files")
        r.body = many_links_page(5000);
      else
        r.body = nested_page(unit, 5120 * 1024);
      r.content_type = "text/html";
      server.serve("/page.html", std::move(r));
    }
    std::vector<double> ms, mb;
    std::string answer;
    for (int run = 0; run < 5; ++run) {
      reset_peak();
      const long before = status_kb("VmRSS:");
      const auto t0 = std::chrono::steady_clock::now();
      auto r = ovik::app::scan_page_into_grabber(*bench.engine, server.url("/page.html"));
      const auto t1 = std::chrono::steady_clock::now();
      const long peak = status_kb("VmHWM:");
      answer = r ? "added " + std::to_string((*r)["added"]["added"].get<int>()) +
                       " (a first run; later ones find it waiting)"
                 : r.error().message();
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      mb.push_back(static_cast<double>(peak - before) / 1024.0);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(mb.begin(), mb.end());
    std::printf("| %s | %.0f ms | %.1f MB | %s |\n", name.c_str(), ms[2], mb[2], answer.c_str());
  }
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef OVIK_BENCH_COMMAND
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--command") == 0) return run_commands();
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
