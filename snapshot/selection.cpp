// The selection over the table in a few passes, each linear in the
// table's size: ids are numbered once (id_index.h), parents and children
// become arrays of table indexes, and every walk, down from a PID operand
// or up towards process 1, keeps its own stack and marks what it has
// passed, so that neither a deep chain nor a cycle makes it recurse or
// repeat itself.
#include "snapshot/selection.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <unordered_set>

#include "snapshot/id_index.h"
#include "snapshot/origin.h"
#include "snapshot/proc_table.h"

process_selection selection;

namespace {

constexpr std::int32_t none = -1;
constexpr std::uint32_t first_process = 1;

// The table seen through its ids: for each id number the table index of
// the first entry that has it as its pid, and each entry's parent and
// children as table indexes.
struct table_links {
  id_index ids;
  std::vector<std::int32_t> entry_of;      // by id number: the first entry with that pid, or none
  std::vector<std::int32_t> parent_entry;  // by table index, or none
  std::vector<std::int32_t> child_start;   // by table index: its children in `children`
  std::vector<std::int32_t> children;      // table indexes, grouped by parent
};

std::size_t at(std::int32_t index) {
  return static_cast<std::size_t>(index);
}

std::int32_t entry_with_pid(table_links& links, std::uint32_t pid) {
  std::int32_t number = links.ids.find(pid);
  return number == none ? none : links.entry_of[at(number)];
}

// Parents always; children only where a walk goes down.
void link_table(table_links& links, std::span<const process_link> table, bool with_children) {
  std::size_t count = table.size();
  links.ids.reset(count);
  std::vector<std::int32_t> ppid_numbers(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t number = links.ids.add(table[i].pid);
    links.entry_of.resize(static_cast<std::size_t>(links.ids.size()), none);
    if (links.entry_of[at(number)] == none) {
      links.entry_of[at(number)] = static_cast<std::int32_t>(i);
    }
    ppid_numbers[i] = links.ids.add(table[i].ppid);
  }
  links.entry_of.resize(static_cast<std::size_t>(links.ids.size()), none);
  links.parent_entry.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    links.parent_entry[i] = links.entry_of[at(ppid_numbers[i])];
  }
  if (!with_children) {
    return;
  }
  links.child_start.assign(count + 1, 0);
  for (std::int32_t parent : links.parent_entry) {
    if (parent != none) {
      ++links.child_start[at(parent) + 1];
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    links.child_start[i + 1] += links.child_start[i];
  }
  links.children.resize(at(links.child_start[count]));
  std::vector<std::int32_t> placed(links.child_start.begin(), links.child_start.end() - 1);
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t parent = links.parent_entry[i];
    if (parent != none) {
      links.children[at(placed[at(parent)]++)] = static_cast<std::int32_t>(i);
    }
  }
}

// Marks `top` and everything below it. `descended` remembers the entries
// whose subtrees are marked already, so that nested operands, or a cycle,
// cost nothing more.
void select_subtree(const table_links& links, std::int32_t top, std::vector<bool>& selected,
                    std::vector<bool>& descended) {
  std::vector<std::int32_t> pending{top};
  while (!pending.empty()) {
    std::int32_t index = pending.back();
    pending.pop_back();
    if (descended[at(index)]) {
      continue;
    }
    descended[at(index)] = true;
    selected[at(index)] = true;
    for (std::int32_t c = links.child_start[at(index)]; c < links.child_start[at(index) + 1]; ++c) {
      pending.push_back(links.children[at(c)]);
    }
  }
}

// Each selected entry's ancestors, up to process 1 or the first whose
// parent the table does not hold. A walk stops where another has been.
void select_ancestors(const table_links& links, std::span<const process_link> table,
                      std::vector<bool>& selected) {
  std::vector<bool> climbed(selected.size(), false);
  std::vector<std::int32_t> starts;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (selected[i]) {
      starts.push_back(static_cast<std::int32_t>(i));
    }
  }
  for (std::int32_t index : starts) {
    while (index != none && !climbed[at(index)]) {
      climbed[at(index)] = true;
      selected[at(index)] = true;
      if (table[at(index)].pid == first_process) {
        break;
      }
      index = links.parent_entry[at(index)];
    }
  }
}

// A version-1 recording holds no kernel mark, but the scan names a kernel
// thread, and only a kernel thread, as `[name]`, its path too.
bool is_kernel_thread(const proc_entry& entry) {
  if (replayed_origin.major_version == 1) {
    std::size_t length = std::strlen(entry.path);
    return length >= 2 && entry.path[0] == '[' && entry.path[length - 1] == ']';
  }
  return entry.kernel_thread;
}

// The table's entries as a selection sees them.
std::vector<process_link> links_of_table() {
  std::vector<process_link> table(static_cast<std::size_t>(proc_table.count));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    table[i] = process_link{entry.pid, entry.ppid, entry.euid, is_kernel_thread(entry)};
  }
  return table;
}

}  // namespace

bool selects_or_filters(const process_selection& wanted) {
  return !wanted.pids.empty() || !wanted.users.empty() || wanted.ancestors ||
         wanted.no_kernel_threads;
}

std::vector<bool> shown_links(const process_selection& wanted, std::span<const process_link> table,
                              std::vector<std::uint32_t>* missing) {
  std::size_t count = table.size();
  bool selects = !wanted.pids.empty() || !wanted.users.empty();
  std::vector<bool> selected(count, !selects);
  table_links links;
  if (selects) {
    link_table(links, table, !wanted.pids.empty());
  }
  std::vector<bool> descended(count, false);
  // Each missing pid is named once, and a command line of a hundred
  // thousand of them takes no search of those named before.
  std::unordered_set<std::uint32_t> named_missing;
  for (std::uint32_t pid : wanted.pids) {
    std::int32_t index = entry_with_pid(links, pid);
    if (index != none) {
      select_subtree(links, index, selected, descended);
    } else if (missing != nullptr && named_missing.insert(pid).second) {
      missing->push_back(pid);
    }
  }
  if (!wanted.users.empty()) {
    std::vector<std::uint32_t> users = wanted.users;
    std::sort(users.begin(), users.end());
    for (std::size_t i = 0; i < count; ++i) {
      if (std::binary_search(users.begin(), users.end(), table[i].euid)) {
        selected[i] = true;
      }
    }
  }
  if (wanted.ancestors && selects) {
    select_ancestors(links, table, selected);
  }
  if (wanted.no_kernel_threads) {
    for (std::size_t i = 0; i < count; ++i) {
      selected[i] = selected[i] && !table[i].kernel_thread;
    }
  }
  return selected;
}

std::vector<std::uint32_t> apply_selection(const process_selection& wanted) {
  std::vector<process_link> table = links_of_table();
  std::vector<std::uint32_t> missing;
  std::vector<bool> shown = shown_links(wanted, table, &missing);
  for (std::size_t i = 0; i < table.size(); ++i) {
    proc_table.entries[i]->hidden = !shown[i];
  }
  return missing;
}

std::vector<std::uint32_t> tree_roots(const process_selection& wanted) {
  // -s alone selects everything, and so changes nothing.
  if (wanted.pids.empty() && wanted.users.empty() && !wanted.no_kernel_threads) {
    return {first_process};
  }
  table_links links;
  link_table(links, links_of_table(), false);
  auto count = static_cast<std::size_t>(proc_table.count);
  std::vector<bool> taken(count, false);
  std::vector<std::uint32_t> roots;
  auto take_if_root = [&](std::int32_t index) {
    if (index == none || taken[at(index)]) {
      return;
    }
    const proc_entry& entry = *proc_table.entries[index];
    std::int32_t parent = links.parent_entry[at(index)];
    if (entry.pid != 0 && !entry.hidden && (parent == none || proc_table.entries[parent]->hidden)) {
      taken[at(index)] = true;
      roots.push_back(entry.pid);
    }
  };
  for (std::uint32_t pid : wanted.pids) {
    take_if_root(entry_with_pid(links, pid));
  }
  for (std::size_t i = 0; i < count; ++i) {
    take_if_root(static_cast<std::int32_t>(i));
  }
  return roots;
}
