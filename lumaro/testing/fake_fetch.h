// A Fetch for tests: answers each GET with a scripted outcome, records the
// URLs asked for, and can fail the way memory running out does.
#pragma once

#include <new>
#include <string>
#include <vector>

#include "lumaro/fetch/fetch.h"

namespace lumaro::testing {

class FakeFetch : public Fetch {
 public:
  explicit FakeFetch(FetchOutcome outcome = {}) : outcome_(std::move(outcome)) {}

  void get(std::string url, Callback done, AbandonSignal abandoned) override {
    lastAbandon = std::move(abandoned);
    if (throwOnFetch) throw std::bad_alloc();
    urls.push_back(std::move(url));
    done(outcome_);
  }

  bool throwOnFetch = false;
  std::vector<std::string> urls;
  AbandonSignal lastAbandon;  // the signal of the last fetch

 private:
  FetchOutcome outcome_;
};

}  // namespace lumaro::testing
