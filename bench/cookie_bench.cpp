// Reading a pasted cookie list of 20,000 to 200,000 cookies in each of its three forms (a Cookie
// header, a JSON list as the browser extension sends it, a cookies.txt export), as the account
// dialog's save reads it. Every cookie has a name of its own, the case that costs most when each
// new cookie is compared with the ones kept so far.
#include <benchmark/benchmark.h>

#include <string>

#include "net/cookie_import.hpp"

namespace {

enum Form { Header, Json, CookiesTxt };

std::string cookie_text(Form form, int n) {
  std::string t;
  t.reserve(static_cast<size_t>(n) * 90);
  if (form == Json) t += '[';
  if (form == CookiesTxt) t += "# Netscape HTTP Cookie File\n";
  for (int i = 0; i < n; ++i) {
    const std::string name = "session_part_" + std::to_string(i);
    const std::string value = "v" + std::to_string(i * 7919) + "xYz0123456789";
    switch (form) {
      case Header:
        t += name + "=" + value + "; ";
        break;
      case Json:
        if (i > 0) t += ',';
        t += R"({"domain":".example.com","name":")" + name + R"(","value":")" + value +
             R"(","secure":true,"expirationDate":4102444800})";
        break;
      case CookiesTxt:
        t += ".example.com\tTRUE\t/\tTRUE\t4102444800\t" + name + "\t" + value + "\n";
        break;
    }
  }
  if (form == Json) t += ']';
  return t;
}

void BM_ParseCookieList(benchmark::State& state) {
  const auto form = static_cast<Form>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const std::string text = cookie_text(form, n);
  for (auto _ : state) {
    auto list = ovik::parse_cookie_list(text, "example.com");
    if (!list || list->count != n) state.SkipWithError("the list did not read whole");
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["cookies"] = n;
}

BENCHMARK(BM_ParseCookieList)
    ->ArgNames({"form", "cookies"})
    ->ArgsProduct({{Header, Json, CookiesTxt}, {20000, 100000, 200000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
