// Throughput of extract_links on a 5 MiB text holding 5,000 links, the size of a large paste.
// For scale: the same text scanned by RE2 for the link pattern alone (no trimming, parsing or
// keys), and a plain search for "://" as the floor of any scan.
#include <benchmark/benchmark.h>

#include <string>

#include "grabber/links.hpp"

#ifdef OVIK_BENCH_RE2
#include <re2/re2.h>
#endif

namespace {

// Prose with some non-ASCII words and punctuation between links of varied shapes, made the
// same on every run.
const std::string& sample_text() {
  static const std::string text = [] {
    const char* filler[] = {
        "Here are the files for this week (see notes below), mirrored twice. ",
        "Les fichiers \xC3\xA9t\xC3\xA9 d\xC3\xA9plac\xC3\xA9s; merci d'attendre. ",
        "\xE6\x96\x87\xE4\xBB\xB6\xE5\x88\x97\xE8\xA1\xA8\xE3\x80\x82 Part two: ",
        "Use the second mirror if the first is slow: ",
    };
    std::string t;
    t.reserve(5 * 1024 * 1024 + 4096);
    const size_t links = 5000;
    const size_t target = 5 * 1024 * 1024;
    for (size_t i = 0; i < links; ++i) {
      std::string n = std::to_string(i);
      std::string link;
      switch (i % 5) {
        case 0:
          link = "https://files.example.com/pack/movie.part" + n + ".rar";
          break;
        case 1:
          link = "(http://mirror" + std::to_string(i % 7) + ".example.org/a_(1)/f" + n + ".zip)";
          break;
        case 2:
          link = "https://cdn.example.net/get?id=" + n + "&amp;token=abc&amp;b=2,";
          break;
        case 3:
          link = "ftp://ftp.example.edu/pub/iso/disk" + n + ".iso.";
          break;
        default:
          link = "HTTPS://Example.COM:443/Dir/./x" + n + ".7z.001#part";
          break;
      }
      // Filler up to this link's share of the 5 MiB, so links are spread evenly.
      size_t until = target * (i + 1) / links - link.size() - 1;
      for (size_t f = i; t.size() < until; ++f) t += filler[f % 4];
      t.resize(until);
      // Never leave a cut UTF-8 sequence before the link; a blank is always a clean end.
      while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0x80)) t.pop_back();
      t += ' ';
      t += link;
      t += i % 2 ? '\n' : ' ';
    }
    return t;
  }();
  return text;
}

void BM_ExtractLinks(benchmark::State& state) {
  const std::string& text = sample_text();
  size_t found = 0;
  for (auto _ : state) {
    auto links = ovik::extract_links(text);
    found = links.size();
    benchmark::DoNotOptimize(links.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["links"] = static_cast<double>(found);
  state.counters["MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExtractLinks)->Unit(benchmark::kMillisecond);

#ifdef OVIK_BENCH_RE2
void BM_Re2PatternOnly(benchmark::State& state) {
  const std::string& text = sample_text();
  static const RE2 re("((?i)\\b(?:https?|ftp)://[^\\s<>\"'`{}|\\\\^\\[\\]]+)");
  size_t found = 0;
  for (auto _ : state) {
    re2::StringPiece in(text);
    re2::StringPiece m;
    found = 0;
    while (RE2::FindAndConsume(&in, re, &m)) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["links"] = static_cast<double>(found);
}
BENCHMARK(BM_Re2PatternOnly)->Unit(benchmark::kMillisecond);
#endif

void BM_FindSchemeSeparator(benchmark::State& state) {
  const std::string& text = sample_text();
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (size_t p = text.find("://"); p != std::string::npos; p = text.find("://", p + 3)) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["links"] = static_cast<double>(found);
}
BENCHMARK(BM_FindSchemeSeparator)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
