// Builds the table from a snapshot and prints the tree into a file, with
// the program's tree and with the literal one; the floor is one write of
// the same number of bytes to the same file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchmark_snapshots.h"
#include "literal_tree.h"
#include "platform/streams.h"
#include "report/report.h"
#include "snapshot/ordering.h"
#include "table_fixture.h"

namespace {

using tree_printer = void (*)(std::uint32_t, int);

// The file every case writes to, from its start.
int sink = -1;

// The name is removed at once, while the open descriptor keeps the file usable; nothing is left in
// /tmp however the run ends.
void open_sink() {
  char path[] = "/tmp/zorvel-bench-XXXXXX";
  sink = mkstemp(path);
  if (sink < 0) {
    std::perror("mkstemp");
    std::exit(1);
  }
  unlink(path);
}

// The program's standard output goes to the sink while it prints, and
// the benchmark's own report to the terminal.
void print_once(const std::vector<std::uint8_t>& bytes, tree_printer tree) {
  // Duplicated only on the first call, while standard output is still the report's; later calls
  // reuse it.
  static const int report = dup(STDOUT_FILENO);
  // A duplicated descriptor shares its file offset, so this also makes the tree's output start at
  // 0 and overwrite the previous print.
  lseek(sink, 0, SEEK_SET);
  build_table_from(bytes.data());
  sort_proc_table(compare_keep_order);
  dup2(sink, STDOUT_FILENO);
  tree(1, 0);
  // Has to come before standard output is switched back, or text still buffered would land in the
  // benchmark's report.
  flush_streams();
  dup2(report, STDOUT_FILENO);
}

// The size of one print only if the sink was emptied before it, as both callers do.
std::size_t bytes_written() {
  struct stat info {};
  fstat(sink, &info);
  return static_cast<std::size_t>(info.st_size);
}

// The snapshot's bytes are built once, outside the timing; each timed round builds the table,
// sorts it and prints the tree.
void run_tree(benchmark::State& state, const test_support::snapshot& input, tree_printer tree) {
  std::vector<std::uint8_t> bytes = input.build().bytes;
  // Overwriting does not shorten a file, so the tail of a longer earlier case would be counted in
  // the size.
  if (ftruncate(sink, 0) != 0) {
    state.SkipWithError("cannot empty the sink");
    return;
  }
  // Untimed: it gives the size to report, and leaves the file at its full length before the first
  // timed round.
  print_once(bytes, tree);
  std::size_t size = bytes_written();
  for (auto _ : state) {
    print_once(bytes, tree);
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void run_floor(benchmark::State& state, const test_support::snapshot& input) {
  std::vector<std::uint8_t> bytes = input.build().bytes;
  if (ftruncate(sink, 0) != 0) {
    state.SkipWithError("cannot empty the sink");
    return;
  }
  // Run only to learn how many bytes the tree takes; the timed loop then writes that many in one
  // call, with no table or sorting.
  print_once(bytes, print_tree);
  std::string same_size(bytes_written(), 'x');
  for (auto _ : state) {
    lseek(sink, 0, SEEK_SET);
    benchmark::DoNotOptimize(write(sink, same_size.data(), same_size.size()));
  }
  state.counters["bytes"] = static_cast<double>(same_size.size());
}

void chain_tree(benchmark::State& state) {
  run_tree(state, benchmark_snapshots::chain(static_cast<int>(state.range(0))), print_tree);
}
void chain_literal(benchmark::State& state) {
  run_tree(state, benchmark_snapshots::chain(static_cast<int>(state.range(0))),
           literal::print_tree);
}
void chain_floor(benchmark::State& state) {
  run_floor(state, benchmark_snapshots::chain(static_cast<int>(state.range(0))));
}
void wide_tree(benchmark::State& state) {
  run_tree(state, benchmark_snapshots::wide(1000), print_tree);
}
void wide_literal(benchmark::State& state) {
  run_tree(state, benchmark_snapshots::wide(1000), literal::print_tree);
}
void wide_floor(benchmark::State& state) {
  run_floor(state, benchmark_snapshots::wide(1000));
}
// The fixed seed 7 gives the three random cases, and every run, the same tree.
void random_tree(benchmark::State& state) {
  run_tree(state, benchmark_snapshots::random_tree(1000, 7), print_tree);
}
void random_literal(benchmark::State& state) {
  run_tree(state, benchmark_snapshots::random_tree(1000, 7), literal::print_tree);
}
void random_floor(benchmark::State& state) {
  run_floor(state, benchmark_snapshots::random_tree(1000, 7));
}

// Each argument arrives as state.range(0), the chain's length, so the cases show how the time
// grows with depth.
BENCHMARK(chain_tree)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);
// Stops at 400, so at 1000 the program's tree is compared with the floor alone.
BENCHMARK(chain_literal)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(chain_floor)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(wide_tree)->Unit(benchmark::kMillisecond);
BENCHMARK(wide_literal)->Unit(benchmark::kMillisecond);
BENCHMARK(wide_floor)->Unit(benchmark::kMillisecond);
BENCHMARK(random_tree)->Unit(benchmark::kMillisecond);
BENCHMARK(random_literal)->Unit(benchmark::kMillisecond);
BENCHMARK(random_floor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Must come before the benchmarks run, since each case empties and writes the sink.
  open_sink();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
