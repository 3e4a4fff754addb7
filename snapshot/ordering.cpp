#include "snapshot/ordering.h"

#include <algorithm>

namespace {

unsigned char folded(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

int compare_names_ignoring_case(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  while (*x != 0 && folded(*x) == folded(*y)) {
    ++x;
    ++y;
  }
  return static_cast<int>(folded(*x)) - static_cast<int>(folded(*y));
}

// Negative when only a has a non-zero pid, positive when only b has.
int compare_zero_pid_last(const proc_entry* a, const proc_entry* b) {
  bool a_zero = a->pid == 0;
  bool b_zero = b->pid == 0;
  return static_cast<int>(a_zero) - static_cast<int>(b_zero);
}

bool already_in_order(proc_ordering ordering) {
  for (std::int32_t i = 1; i < proc_table.count; ++i) {
    if (ordering(proc_table.entries[i], proc_table.entries[i - 1]) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

int compare_by_name(const proc_entry* a, const proc_entry* b) {
  int zero_last = compare_zero_pid_last(a, b);
  if (zero_last != 0) {
    return zero_last;
  }
  int by_name = compare_names_ignoring_case(a->name, b->name);
  if (by_name != 0) {
    return by_name;
  }
  return static_cast<int>(a->pid > b->pid) - static_cast<int>(a->pid < b->pid);
}

int compare_keep_order(const proc_entry* a, const proc_entry* b) {
  return compare_zero_pid_last(a, b);
}

void sort_proc_table(proc_ordering ordering) {
  if (already_in_order(ordering)) {
    return;
  }
  std::stable_sort(
      proc_table.entries, proc_table.entries + proc_table.count,
      [ordering](const proc_entry* a, const proc_entry* b) { return ordering(a, b) < 0; });
}
