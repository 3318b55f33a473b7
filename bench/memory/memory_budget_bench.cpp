// What the memory budget costs a relay: a lease opened, charged a small body
// and given back, from one thread and from eight at once, with the locks it
// took counted for each charge.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>

#include "lumaro/memory_budget.h"

namespace {

// The budget of a 2 GiB container at 4,096 descriptors (docs/memory.md).
constexpr std::uint64_t containerBudgetBytes = std::uint64_t{1320} << 20;

lumaro::MemoryBudget& sharedBudget() {
  static lumaro::MemoryBudget budget(containerBudgetBytes);
  return budget;
}

// The locks the budget has taken; NaN for a build of the budget before it
// counted them, so that the same benchmark measures that build too.
template <class Budget>
double locksTaken(const Budget& budget) {
  if constexpr (requires { budget.lockAcquisitions(); }) {
    return static_cast<double>(budget.lockAcquisitions());
  } else {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

void chargeAndRelease(benchmark::State& state) {
  lumaro::MemoryBudget& budget = sharedBudget();
  const auto bytes = static_cast<std::uint64_t>(state.range(0));
  const double locksBefore = locksTaken(budget);
  for (auto _ : state) {
    lumaro::MemoryLease lease = budget.open();
    benchmark::DoNotOptimize(lease.grow(bytes, [](bool) {}));
  }
  // Every thread has left its loop here; the count is read once.
  if (state.thread_index() == 0) {
    state.counters["locks_per_charge"] =
        benchmark::Counter(locksTaken(budget) - locksBefore, benchmark::Counter::kAvgIterations);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(chargeAndRelease)->Arg(10 * 1024)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
