// Parse time of one listing page of 600 primes, and of the refused hostile
// page of 100,000 unclosed <div>.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessik/parser/prime_page_parser.h"

namespace {

// The first count primes, by trial division.
std::vector<std::int64_t> firstPrimes(std::size_t count) {
  std::vector<std::int64_t> primes;
  for (std::int64_t candidate = 2; primes.size() < count; ++candidate) {
    bool prime = true;
    for (std::int64_t p : primes) {
      if (p * p > candidate) break;
      if (candidate % p == 0) {
        prime = false;
        break;
      }
    }
    if (prime) primes.push_back(candidate);
  }
  return primes;
}

// A page shaped like the listing: page chrome, then a table holding the form
// holding the results table of 600 prime cells and ten more, ten a row.
std::string listingPage() {
  std::vector<std::string> cells;
  for (std::int64_t p : firstPrimes(600)) cells.push_back(std::to_string(p));
  for (int i = 0; i < 10; ++i) cells.push_back(i == 9 ? "<a href=\"?next\">Next</a>" : "&nbsp;");
  std::string rows;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i % 10 == 0) rows += "<tr>\n";
    rows += "  <td align=\"right\">" + cells[i] + "</td>\n";
    if (i % 10 == 9) rows += "</tr>\n";
  }
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Prime numbers list"
         "</title><style>td { padding: 2px }</style></head>\n<body><h1>Prime numbers</h1>\n"
         "<table width=\"100%\"><tr><td>\n<form method=\"post\" "
         "action=\"liste_online_en.php\">\n<input type=\"text\" name=\"numberInput\" "
         "value=\"0\"> <input type=\"text\" name=\"primePageInput\" value=\"600\">\n"
         "<input type=\"submit\" value=\"Go\">\n<table border=\"1\">\n" +
         rows + "</table>\n</form>\n</td></tr></table>\n</body></html>\n";
}

void BM_ParseListingPage(benchmark::State& state) {
  const std::string page = listingPage();
  for (auto _ : state) {
    auto result = tessik::parsePrimesFromHTML(page);
    if (!result.ok() || result->Primes.size() != 600) {
      state.SkipWithError("the listing page did not parse to 600 primes");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ParseListingPage)->Unit(benchmark::kMicrosecond);

void BM_RefuseDeeplyNestedPage(benchmark::State& state) {
  std::string page;
  for (int i = 0; i < 100000; ++i) page += "<div>";
  for (auto _ : state) {
    auto result = tessik::parsePrimesFromHTML(page);
    if (result.ok()) {
      state.SkipWithError("the nested page was accepted");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RefuseDeeplyNestedPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
