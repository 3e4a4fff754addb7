// Writes recordings of a made-up Linux machine into a folder, one for each
// count of processes asked for (5,000 and 20,000 by default), as
// linux-COUNT.snap, and in version 2 as linux-v2-COUNT.snap, with the
// same machine an hour later as linux-v2-later-COUNT.snap. The same count always gives the same
// bytes: the shape comes from a fixed seed, so two builds, or two days, replay one machine.
//   write_benchmark_recordings FOLDER [COUNT...]
//   write_benchmark_recordings --pids FOLDER [COUNT...]
//
// The machine looks like a busy Linux server: systemd as process 1,
// kthreadd as process 2 with an eighth of the processes as kernel threads
// below it, services started by systemd, and below them a random tree of
// shells, workers and tools about ten levels deep, with names of mixed
// case (so the listing sorts them), some named other than their file,
// some longer than the name column, and some with many threads. Pids rise
// with gaps, as a machine that has run for a while hands them out.
//
// With --pids it writes, for each count (200,000 by default), two
// recordings of one shape (tests/support/crafted_pids.h) that differ in
// their pids alone: colliding-COUNT.snap, pids crafted to collide in a
// hash of ids, and random-COUNT.snap, pids drawn at random below 2^22.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "crafted_pids.h"
#include "recording_bytes.h"
#include "snapshot/recording.h"

namespace {

using test_support::owned_process;

struct program {
  const char* path;
  const char* name;  // as the listing names it, where it differs from the path's last part
};

// clang-format off
constexpr program services[] = {
  {"/usr/sbin/sshd", nullptr},
  {"/usr/sbin/cron", nullptr},
  {"/usr/lib/systemd/systemd-journald", nullptr},
  {"/usr/lib/systemd/systemd-logind", nullptr},
  {"/usr/sbin/NetworkManager", nullptr},
  {"/usr/bin/containerd", nullptr},
  {"/usr/bin/containerd-shim-runc-v2", nullptr},
  {"/usr/lib/postgresql/15/bin/postgres", nullptr},
  {"/usr/sbin/nginx", nullptr},
  {"/usr/bin/dbus-daemon", nullptr},
  {"/usr/sbin/rsyslogd", "rs:main Q:Reg"},
  {"/usr/libexec/gnome-session-binary-helper", nullptr},
};
constexpr program tools[] = {
  {"/usr/bin/bash", nullptr},
  {"/usr/bin/bash", nullptr},
  {"/usr/bin/python3.11", "python3"},
  {"/usr/bin/node", nullptr},
  {"/usr/bin/sleep", nullptr},
  {"/usr/bin/make", nullptr},
  {"/usr/bin/g++-12", nullptr},
  {"/usr/libexec/gcc/x86_64-linux-gnu/12/cc1plus", nullptr},
  {"/usr/bin/tmux", nullptr},
  {"/usr/bin/vim.basic", "vim"},
  {"/usr/lib/firefox/firefox", "Web Content"},
  {"/usr/lib/firefox/firefox", "Isolated Web Co"},
  {"/usr/bin/Xwayland", nullptr},
  {"/opt/Application Support/Caf\xC3\xA9 Helper", nullptr},
  {"/usr/bin/ssh", nullptr},
  {"/usr/bin/less", nullptr},
};
// A kernel thread's name: the text before a CPU's or a device's number, and
// the text after it (none where the name has no number).
struct kernel_thread {
  const char* before;
  const char* after;
};
constexpr kernel_thread kernel_threads[] = {
  {"kworker/", ":1-events"}, {"ksoftirqd/", ""}, {"migration/", ""},
  {"kworker/u", ":2-flush-259:0"}, {"cpuhp/", ""}, {"rcu_preempt", nullptr},
  {"kcompactd0", nullptr}, {"jbd2/nvme0n1p", "-8"}, {"irq/", "-nvme0q1"},
};
// clang-format on

std::string base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Threads by state: most processes sleep with one thread; some run, some
// have many.
void tally_threads(linux_process& p, std::mt19937& random) {
  std::uint32_t roll = random() % 100;
  p.run_count = roll < 4 ? 1 : 0;
  p.block_count = roll < 90 ? 1 : static_cast<std::int32_t>(2 + random() % 60);
  p.other_count = roll == 99 ? 1 : 0;
}

// A thread that ran now waits, or one that waited runs, in one process
// in ten: the count of threads stays.
void move_a_thread(linux_process& p, std::mt19937& random) {
  if (random() % 10 != 0) {
    return;
  }
  if (p.block_count > 0) {
    --p.block_count;
    ++p.run_count;
  } else if (p.run_count > 0) {
    --p.run_count;
    ++p.block_count;
  }
}

// A command line as /proc gives it: the program, then a few options, each
// with its NUL; 60 bytes or so.
std::string command_line_of(const std::string& path, std::mt19937& random) {
  std::string line = path + '\0';
  for (std::uint32_t i = 0, options = 1 + random() % 3; i < options; ++i) {
    line += "--option-" + std::to_string(random() % 100) + '\0';
  }
  line += "/etc/config/" + std::to_string(random() % 1000) + ".conf" + '\0';
  return line;
}

class machine {
 public:
  explicit machine(std::uint32_t seed) : random_(seed) {}

  // The machine's processes, in version 1 and in version 2 (which holds
  // their command lines too).
  std::vector<std::uint8_t> version_1(std::size_t count) {
    make(count);
    return test_support::recording_of(self_, processes_);
  }

  std::vector<std::uint8_t> version_2(std::size_t count) {
    make(count);
    return version_2_of(processes_, self_, 1700000000000000000U);
  }

  // The same machine an hour later, in version 2: one process in 50 has
  // ended (its children now below systemd), as many have started below
  // the shells, one in 40 has another thread or a new command line, the
  // recorder is a new process, and in one process in ten a thread has
  // changed its state, which a comparison does not count.
  std::vector<std::uint8_t> later_version_2(std::size_t count) {
    make(count);
    std::vector<owned_process> later;
    std::vector<bool> ended(pid_ + 1, false);
    std::mt19937 random(self_);
    for (const owned_process& p : processes_) {
      std::uint32_t pid = p.fields.pid;
      if (pid == self_ || (pid > 2 && !p.fields.kernel_thread && random() % 50 == 0)) {
        ended[pid] = true;
        continue;
      }
      owned_process kept = p;
      if (ended[kept.fields.ppid]) {
        kept.fields.ppid = 1;
      }
      move_a_thread(kept.fields, random);
      if (!kept.fields.kernel_thread && random() % 80 == 0) {
        kept.arguments += "--reloaded";
        kept.arguments += '\0';
      } else if (random() % 80 == 0) {
        ++kept.fields.block_count;
      }
      later.push_back(std::move(kept));
    }
    std::size_t started = processes_.size() - later.size();
    for (std::size_t i = 0; i < started; ++i) {
      std::uint32_t shell = shells_.empty() ? 1 : shells_[random() % shells_.size()];
      std::uint32_t pid = next_pid();
      owned_process p(linux_process{.pid = pid,
                                    .ppid = ended[shell] ? 1 : shell,
                                    .session = session_of(shell),
                                    .start_time = start_ += 360000 / started,
                                    .euid = 1000U});
      tally_threads(p.fields, random);
      p.path = "/usr/bin/make";
      p.name = "make";
      p.arguments = command_line_of(p.path, random);
      later.push_back(std::move(p));
    }
    std::uint32_t self = later.back().fields.pid;
    later.back().path = "/usr/bin/zorvel-snapshot";
    later.back().name = "zorvel-snapshot";
    later.back().arguments = std::string("zorvel-snapshot\0later.snap\0", 27);
    return version_2_of(later, self, 1700003600000000000U);
  }

 private:
  std::vector<std::uint8_t> version_2_of(const std::vector<owned_process>& processes,
                                         std::uint32_t self, std::uint64_t scan_start) {
    std::vector<unsigned char> records;
    for (const owned_process& p : processes) {
      append_recorded_process(records, p.view());
    }
    recording_origin origin{.self = self,
                            .count = static_cast<std::uint32_t>(processes.size()),
                            .host = "bench",
                            .kernel_release = "6.1.0-18-amd64",
                            .kernel_version = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1",
                            .machine = "x86_64",
                            .boot_id = "0b5e3f52-4c1d-4e8a-9a57-2f9d0c6e1a44",
                            .scan_start = scan_start,
                            .scan_end = scan_start + 50000000U,
                            .since_boot = 86400000000000U,
                            .ticks_per_second = 100,
                            .pid_namespace = 4026531836U,
                            .pid_max = 4194304,
                            .recorder_version = "1.0"};
    std::vector<unsigned char> bytes = recording_header(origin);
    std::array<unsigned char, 4> checksum = recording_checksum(bytes, records);
    bytes.insert(bytes.end(), records.begin(), records.end());
    bytes.insert(bytes.end(), checksum.begin(), checksum.end());
    return bytes;
  }

  void make(std::size_t count) {
    if (!processes_.empty()) {
      return;
    }
    add(1, 0, 1, "/usr/lib/systemd/systemd", "systemd");
    add(2, 0, 0, "[kthreadd]", "[kthreadd]");
    std::size_t kernel = count / 8;
    for (std::size_t i = 0; i + 3 < count; ++i) {
      if (i < kernel) {
        add_kernel_thread();
      } else {
        add_user_process(i - kernel);
      }
    }
    // The recorder, started from the last shell.
    std::uint32_t shell = shells_.empty() ? 1 : shells_.back();
    std::uint32_t self = next_pid();
    add(self, shell, session_of(shell), "/usr/bin/zorvel-snapshot", "zorvel-snapshot");
    self_ = self;
  }

  std::uint32_t next_pid() {
    pid_ += 1 + random_() % 3;
    return pid_;
  }

  void add(std::uint32_t pid, std::uint32_t ppid, std::uint32_t session, std::string path,
           std::string name) {
    bool kernel = ppid == 2 || pid == 2;
    owned_process p(linux_process{.pid = pid,
                                  .ppid = ppid,
                                  .session = session,
                                  .start_time = start_ += random_() % 500,
                                  .euid = kernel || ppid == 1 ? 0U : 1000U,
                                  .kernel_thread = kernel});
    tally_threads(p.fields, random_);
    p.arguments = kernel ? "" : command_line_of(path, random_);
    p.path = std::move(path);
    p.name = std::move(name);
    sessions_.resize(pid + 1);
    sessions_[pid] = session;
    processes_.push_back(std::move(p));
  }

  std::uint32_t session_of(std::uint32_t pid) const { return sessions_[pid]; }

  void add_kernel_thread() {
    const kernel_thread& k = kernel_threads[random_() % std::size(kernel_threads)];
    std::string number = k.after == nullptr ? "" : std::to_string(random_() % 64);
    std::string shown = std::string("[") + k.before + number + (k.after ? k.after : "") + "]";
    add(next_pid(), 2, 0, shown, shown);
  }

  // A fifth of the user processes are services of systemd, each its own
  // session; the others hang below a random earlier one, in its session.
  void add_user_process(std::size_t index) {
    std::uint32_t pid = next_pid();
    if (index % 5 == 0 || user_.empty()) {
      const program& p = services[random_() % std::size(services)];
      add(pid, 1, pid, p.path, p.name != nullptr ? p.name : base_name(p.path));
    } else {
      std::uint32_t parent = user_[random_() % user_.size()];
      const program& p = tools[random_() % std::size(tools)];
      add(pid, parent, session_of(parent), p.path, p.name != nullptr ? p.name : base_name(p.path));
      if (std::strcmp(p.path, "/usr/bin/bash") == 0) {
        shells_.push_back(pid);
      }
    }
    user_.push_back(pid);
  }

  std::mt19937 random_;
  std::uint32_t pid_ = 2;
  std::uint32_t self_ = 0;
  std::uint64_t start_ = 0;
  std::vector<owned_process> processes_;
  std::vector<std::uint32_t> sessions_;  // by pid
  std::vector<std::uint32_t> user_;      // the pids of the user processes
  std::vector<std::uint32_t> shells_;
};

bool write_recording(const std::string& file, const std::vector<std::uint8_t>& bytes) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) {
    return false;
  }
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  bool pids = argc > 1 && std::strcmp(argv[1], "--pids") == 0;
  int first = pids ? 2 : 1;
  if (argc <= first) {
    std::fprintf(stderr, "usage: %s [--pids] FOLDER [COUNT...]\n", argv[0]);
    return 2;
  }
  std::vector<std::size_t> counts = {5000, 20000};
  if (pids) {
    counts = {200000};
  }
  if (argc > first + 1) {
    counts.clear();
    for (int i = first + 1; i < argc; ++i) {
      char* end = nullptr;
      unsigned long count = std::strtoul(argv[i], &end, 10);
      if (*end != '\0' || count < 3 || count > 1000000) {
        std::fprintf(stderr, "%s: a count is a number of processes from 3 to 1000000\n", argv[0]);
        return 2;
      }
      counts.push_back(count);
    }
  }
  std::string folder = argv[first];
  for (std::size_t count : counts) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    if (pids) {
      std::vector<std::uint32_t> colliding = test_support::colliding_pids(count);
      if (colliding.size() < count) {
        std::fprintf(stderr, "%s: only %zu pids below 2^22 collide\n", argv[0], colliding.size());
        return 2;
      }
      files.emplace_back("colliding", test_support::recording_of_pids(colliding));
      files.emplace_back("random",
                         test_support::recording_of_pids(test_support::random_pids(count, 25)));
    } else {
      files.emplace_back("linux", machine(25).version_1(count));
      machine m(25);
      files.emplace_back("linux-v2", m.version_2(count));
      files.emplace_back("linux-v2-later", m.later_version_2(count));
    }
    for (const auto& [kind, bytes] : files) {
      std::string file = folder + "/" + kind + "-" + std::to_string(count) + ".snap";
      if (!write_recording(file, bytes)) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], file.c_str(), std::strerror(errno));
        return 1;
      }
    }
  }
  return 0;
}
