// The cost of writing names, paths and arguments as JSON strings, against
// the floor of copying the same bytes between quotes. The strings are
// those of 20,000 processes: mostly ASCII, one in ten with a character of
// two or three bytes, one in a hundred with a control character or a
// byte that is not UTF-8. Rounds alternate the two, and the median of the
// per-round ratios is printed with each one's median time.
//
//   json_string_benchmark [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "report/json_text.h"

namespace {

std::vector<std::string> strings_of_processes(std::size_t processes) {
  const char* const names[] = {"systemd-journald", "kworker/u32:2", "bash", "sshd", "postgres"};
  const char* const paths[] = {"/usr/lib/systemd/systemd-journald", "/usr/bin/bash",
                               "/usr/sbin/sshd", "/usr/lib/postgresql/15/bin/postgres"};
  const char* const arguments[] = {"postgres: checkpointer",
                                   "-D /var/lib/postgresql/15/main -c config_file=/etc/pg.conf",
                                   "--user --deserialize 31 --log-level=info", "-bash"};
  std::vector<std::string> strings;
  for (std::size_t n = 0; n < processes; ++n) {
    std::string name = names[n % 5];
    std::string path = paths[n % 4];
    std::string line = arguments[n % 4];
    if (n % 10 == 3) {
      name += "-caf\xC3\xA9";
      line += " \xE2\x86\x92 \xE6\x97\xA5\xE6\x9C\xAC";
    }
    if (n % 100 == 7) {
      name += "\t\x1b[2J";
      line += "\xFF\xC0\xAF";
    }
    strings.push_back(name);
    strings.push_back(path);
    strings.push_back(line);
  }
  return strings;
}

// The floor: the bytes copied between quotes, as a writer that trusted
// them would.
void append_copy(std::string& out, std::string_view bytes) {
  out += '"';
  out.append(bytes);
  out += '"';
}

template <typename Writer>
double seconds_to_write(const std::vector<std::string>& strings, std::string& out, Writer write) {
  out.clear();
  auto start = std::chrono::steady_clock::now();
  for (const std::string& s : strings) {
    write(out, s);
  }
  std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
  return taken.count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
  std::vector<std::string> strings = strings_of_processes(20000);
  std::size_t bytes = 0;
  for (const std::string& s : strings) {
    bytes += s.size();
  }
  std::string out;
  out.reserve(bytes * 2);
  std::vector<double> json_times;
  std::vector<double> copy_times;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double json = seconds_to_write(strings, out, append_json_string);
    double copy = seconds_to_write(strings, out, append_copy);
    json_times.push_back(json);
    copy_times.push_back(copy);
    ratios.push_back(json / copy);
  }
  std::printf("%zu strings, %zu bytes, %d rounds\n", strings.size(), bytes, rounds);
  std::printf("json strings: median %.3f ms\n", median(json_times) * 1e3);
  std::printf("copy:         median %.3f ms\n", median(copy_times) * 1e3);
  std::printf("json / copy:  median of the rounds' ratios %.2f\n", median(ratios));
  return 0;
}
