// A program that prints the report of a table given on standard input, as
// a run under native conventions prints it in the locale the environment
// names, with the settings and the selection of its words:
//   zorvel_report_probe [-a] [-t] [-p] [-k] [-s] [-uUID]... [PID]...
// Each line of standard input is one process:
//   PID PPID EUID KERNEL CUT NAME_HEX ARGUMENTS_HEX
// with its name and its command line's raw bytes in hexadecimal ('-' for
// none), so that any byte, NUL included, reaches the table.
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/fatal.h"
#include "platform/streams.h"
#include "report/options.h"
#include "report/report.h"
#include "snapshot/linux_process.h"
#include "snapshot/ordering.h"
#include "snapshot/proc_table.h"
#include "snapshot/selection.h"

namespace {

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  set_stream_conventions(text_conventions::native);
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "-a") {
      show_arguments = true;
    } else if (word == "-t") {
      draw_tree = true;
    } else if (word == "-p") {
      show_paths = true;
    } else if (word == "-k") {
      selection.no_kernel_threads = true;
    } else if (word == "-s") {
      selection.ancestors = true;
    } else if (word.rfind("-u", 0) == 0) {
      selection.users.push_back(static_cast<std::uint32_t>(std::stoul(word.substr(2))));
    } else {
      selection.pids.push_back(static_cast<std::uint32_t>(std::stoul(word)));
    }
  }
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t euid = 0;
  int kernel = 0;
  int cut = 0;
  std::string name_hex;
  std::string arguments_hex;
  while (std::cin >> pid >> ppid >> euid >> kernel >> cut >> name_hex >> arguments_hex) {
    std::string name = from_hex(name_hex);
    std::string arguments = from_hex(arguments_hex);
    std::string path = "/bin/" + name;
    linux_process process;
    process.pid = pid;
    process.ppid = ppid;
    process.session = pid;
    process.block_count = 1;
    process.path = path;
    process.name = name;
    process.euid = euid;
    process.kernel_thread = kernel != 0;
    process.arguments = arguments;
    process.arguments_cut = cut != 0;
    add_proc_entry_for(process);
  }
  count_children();
  sort_proc_table(compare_by_name);
  if (selects_or_filters(selection)) {
    (void)apply_selection(selection);
  }
  print_listing();
  if (draw_tree) {
    print_process_tree();
  }
  end_program(0);
}
