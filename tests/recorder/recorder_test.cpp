// zorvel-snapshot changes FILE only: what it does with each kind of FILE,
// the owner and mode it keeps, each way the file system lets it make its
// new file, signals at any point of a long scan, and the recording on
// standard output. Most cases need root (a private mount or pid
// namespace, files of other owners); each is skipped, saying so, where
// that is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "hostile_names.h"
#include "listing_reader.h"
#include "program_runner.h"
#include "settling.h"
#include "skips.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

// Runs the recorder as a child process on files in a temporary folder, then checks its status, its
// messages and what became of the folder. The fixture `recorder` owns that folder, and the
// parameterised suites derive from it and take their cases from tables. `in_namespace` goes
// further and runs shell scripts in a pid namespace, whose results come back as files in the same
// folder. A recording is known by its first eight bytes, and several tests also replay it. Where a
// tool or a privilege is lacking, a test skips rather than fails.
const char unshare_program[] = "/usr/bin/unshare";
const char strace_program[] = "/usr/bin/strace";
const char setpriv_program[] = "/usr/bin/setpriv";
const environment plain_path = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
// The setpriv arguments further down spell this number out, so the two must change together.
constexpr uid_t nobody = 65534;

bool is_recording(const std::string& bytes) {
  static const std::string magic("ZRVL\xFF\xFF\r\n", 8);
  // compare takes at most the bytes there are, so an empty or shorter input is simply unequal.
  return bytes.compare(0, magic.size(), magic) == 0;
}

// An entry as lstat shows it, with a regular file's bytes and a link's
// target: two states are equal only where nothing changed.
struct entry_state {
  // A file replaced by another gets a new inode as a rule, so equality notices a replacement even
  // where the bytes are the same.
  ino_t inode;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  // Holds st_rdev, the device that a node stands for, not the file system the entry lies on.
  dev_t device;
  nlink_t links;
  std::int64_t modified_ns;
  std::string bytes;
  bool operator==(const entry_state&) const = default;
};

// GoogleTest finds this by the argument's namespace, so it must stay beside the type. It prints
// the size and not the bytes, so two states that differ only in bytes of equal number look alike
// in a message.
void PrintTo(const entry_state& e, std::ostream* out) {
  *out << "{inode " << e.inode << ", mode 0" << std::oct << e.mode << std::dec << ", " << e.uid
       << ":" << e.gid << ", device " << e.device << ", links " << e.links << ", modified "
       << e.modified_ns << ", " << e.bytes.size() << " bytes}";
}

using folder_state = std::map<std::string, entry_state>;

// The folder itself is ".": its time changes with any name made in it.
folder_state state_of(const fs::path& dir) {
  folder_state state;
  auto add = [&state, &dir](const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself, so a dangling one is an entry like the others and no error.
    if (lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "cannot lstat " << path;
      return;
    }
    entry_state e{st.st_ino,
                  st.st_mode,
                  st.st_uid,
                  st.st_gid,
                  st.st_rdev,
                  st.st_nlink,
                  st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                  {}};
    // Only regular files are opened: reading a FIFO with no writer would block the test. Kinds
    // other than files and links keep empty bytes.
    if (S_ISREG(st.st_mode)) {
      e.bytes = read_file(path.string());
    } else if (S_ISLNK(st.st_mode)) {
      e.bytes = fs::read_symlink(path).string();
    }
    state[fs::relative(path, dir).string()] = e;
  };
  // The iterator below does not yield the folder it starts from, so it is added by hand.
  add(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    add(entry.path());
  }
  return state;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory is read in no particular order, so the names are sorted to compare with a fixed
  // list. Names that start with a dot are included, which is how a leftover temporary file shows.
  std::sort(names.begin(), names.end());
  return names;
}

class recorder : public ::testing::Test {
 protected:
  // Optional so that SetUp can make it. It is destroyed with the fixture, which GoogleTest does
  // after TearDown, when the tmpfs is already off the folder.
  std::optional<temp_folder> folder;
  fs::path dir;
  // True only once the tmpfs is in place, so TearDown never unmounts where nothing was mounted.
  bool mounted = false;

  void SetUp() override { dir = folder.emplace("recorder").path(); }
  // The folder goes with the fixture, after its mount.
  void TearDown() override {
    // MNT_DETACH takes the mount off the tree even while something still uses it. Left mounted,
    // the folder could not be removed.
    if (mounted) {
      (void)umount2(dir.c_str(), MNT_DETACH);
    }
  }

  // Makes the folder a fresh tmpfs in a mount namespace of this test
  // process's own, which the programs it starts share.
  bool enter_private_tmpfs(const char* options = "mode=0700") {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", dir.c_str(), "tmpfs", 0, options) != 0) {
      return false;
    }
    mounted = true;
    return true;
  }

  static run_result record(std::vector<std::string> args) {
    return run_program(ZORVEL_SNAPSHOT_PROGRAM, run_options{std::move(args), plain_path});
  }

  static run_result replay(const fs::path& file, std::vector<std::string> args) {
    // The recording goes to the replay program through an environment variable; the arguments hold
    // only its options.
    return run_program(ZORVEL_REPLAY_PROGRAM,
                       run_options{std::move(args), {{"ZORVEL_REPLAY_BUFFER", file.string()}}});
  }
};

// --- What is done with each kind of FILE ---

struct kind_case {
  // Also becomes part of the GoogleTest name, so it may hold only letters, digits and underscores.
  const char* name;
  const char* refusal;  // what the message calls it; nullptr where FILE is written
  mode_t written_mode;  // then its mode
  bool needs_private_tmpfs;
  // A plain function pointer: the lambdas in the table convert to it only because they capture
  // nothing.
  void (*make)(const fs::path& file);
};

void make_socket(const fs::path& file) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the closing NUL. A failed ASSERT returns from this
  // helper alone, and the calling test goes on.
  ASSERT_LT(file.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, file.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the descriptor does not remove the name, so a socket is still there for the recorder
  // to find.
  close(fd);
}

const kind_case kind_cases[] = {
    {"missing", nullptr, 0600, false, [](const fs::path&) {}},
    {"regular", nullptr, 0604, false,
     [](const fs::path& file) {
       std::ofstream(file) << "old";
       fs::permissions(file, static_cast<fs::perms>(0604));
     }},
    {"symlink_to_a_regular_file", "a symbolic link", 0, false,
     [](const fs::path& file) {
       std::ofstream(file.parent_path() / "target") << "kept";
       fs::create_symlink("target", file);
     }},
    {"dangling_symlink", "a symbolic link", 0, false,
     [](const fs::path& file) { fs::create_symlink("nowhere", file); }},
    {"device", "a character device", 0, true,
     [](const fs::path& file) {
       ASSERT_EQ(mknod(file.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
     }},
    {"fifo", "a FIFO", 0, false,
     [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }},
    {"socket", "a socket", 0, false, make_socket},
    {"folder", "a directory", 0, false,
     [](const fs::path& file) {
       fs::create_directory(file);
       std::ofstream(file / "inside") << "kept";
     }},
};

void PrintTo(const kind_case& c, std::ostream* out) {
  *out << c.name;
}

class file_kinds : public recorder, public ::testing::WithParamInterface<kind_case> {};

TEST_P(file_kinds, are_written_or_refused_and_nothing_else_changes) {
  const kind_case& c = GetParam();
  if (c.needs_private_tmpfs && !enter_private_tmpfs()) {
    ZORVEL_SKIP_WITHOUT("a private mount namespace is refused here");
  }
  std::ofstream(dir / "bystander") << "kept";
  fs::path file = dir / "rec.snap";
  c.make(file);
  folder_state before = state_of(dir);
  mode_t umask_before = umask(027);
  run_result r = record({file.string()});
  umask(umask_before);
  folder_state after = state_of(dir);
  EXPECT_EQ(r.out, "");
  if (c.refusal != nullptr) {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zorvel-snapshot: " + file.string() + " is not a regular file (it is " +
                         c.refusal + ")\n");
    EXPECT_EQ(after, before);
    return;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(after.count("rec.snap"), 1U);
  const entry_state& written = after["rec.snap"];
  EXPECT_TRUE(S_ISREG(written.mode));
  EXPECT_EQ(written.mode & 07777, c.written_mode);
  EXPECT_TRUE(is_recording(written.bytes));
  EXPECT_EQ(replay(file, {"-n"}).status, 0);
  for (folder_state* state : {&before, &after}) {
    state->erase(".");
    state->erase("rec.snap");
  }
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(recorder, file_kinds, ::testing::ValuesIn(kind_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(recorder, refuses_a_path_that_ends_in_a_slash_as_a_directory) {
  fs::create_directory(dir / "sub");
  folder_state before = state_of(dir);
  // The slash is added to the string itself and must appear again in the message, since the path
  // is shown as it was given.
  run_result r = record({(dir / "sub").string() + "/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zorvel-snapshot: " + (dir / "sub").string() +
                       "/ is not a regular file (it is a directory)\n");
  EXPECT_EQ(state_of(dir), before);
}

// FILE is named as a process's name is shown, in a folder that is
// missing and as a FIFO that is refused, so that its name sends nothing
// to the terminal.
TEST_F(recorder, names_file_with_question_marks_for_control_bytes) {
  for (const hostile_name& h : hostile_names()) {
    ASSERT_EQ(mkfifo((dir / h.name).c_str(), 0644), 0) << h.what;
    const environment locale = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", h.locale}};
    // The folder with the added ".d" is never made, so the hostile name is in a parent folder here
    // and is the last component in the run below.
    run_result missing_folder =
        run_program(ZORVEL_SNAPSHOT_PROGRAM,
                    run_options{{(dir / (h.name + ".d") / "rec.snap").string()}, locale});
    run_result fifo =
        run_program(ZORVEL_SNAPSHOT_PROGRAM, run_options{{(dir / h.name).string()}, locale});
    const std::string shown = dir.string() + "/" + h.shown;
    EXPECT_EQ(missing_folder.err,
              "zorvel-snapshot: cannot write " + shown + ".d/rec.snap: No such file or directory\n")
        << h.what;
    EXPECT_EQ(fifo.err, "zorvel-snapshot: " + shown + " is not a regular file (it is a FIFO)\n")
        << h.what;
    for (const run_result* r : {&missing_folder, &fifo}) {
      // Checked apart from the exact texts, so an expected name that itself held a control byte
      // could not pass unnoticed.
      EXPECT_FALSE(holds_control_byte(r->err)) << h.what;
      EXPECT_EQ(r->status, 1) << h.what;
    }
    // Removed in each round, so the folder holds one hostile name at a time.
    fs::remove(dir / h.name);
  }
}

// --- Owner and mode ---

struct kept_case {
  const char* name;
  uid_t old_uid;
  gid_t old_gid;
  mode_t old_mode;
  bool as_nobody;  // the recorder runs as nobody, who may give no file away
  uid_t uid;       // the new file's
  gid_t gid;
  mode_t mode;
};

// In the third case the old 04755 must come out as 0755: the permission bits stay and the
// set-user-ID bit goes. In the last, nobody replaces root's file, so the new one belongs to nobody
// but keeps the mode 0644.
const kept_case kept_cases[] = {
    {"private_to_another_user", nobody, nobody, 0600, false, nobody, nobody, 0600},
    {"another_group", nobody, 100, 0640, false, nobody, 100, 0640},
    {"permission_bits_only", 0, 0, 04755, false, 0, 0, 0755},
    {"owner_the_recorder_may_not_set", 0, 0, 0644, true, nobody, nobody, 0644},
};

void PrintTo(const kept_case& c, std::ostream* out) {
  *out << c.name;
}

class owner_and_mode : public recorder, public ::testing::WithParamInterface<kept_case> {};

TEST_P(owner_and_mode, are_kept_where_the_recorder_may_set_them) {
  const kept_case& c = GetParam();
  if (geteuid() != 0) {
    ZORVEL_SKIP_WITHOUT("files of other owners need root");
  }
  if (c.as_nobody && access(setpriv_program, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("setpriv is not installed");
  }
  fs::path file = dir / "rec.snap";
  std::ofstream(file) << "old";
  ASSERT_EQ(chown(file.c_str(), c.old_uid, c.old_gid), 0);
  ASSERT_EQ(chmod(file.c_str(), c.old_mode), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  run_result r = c.as_nobody
                     ? run_program(setpriv_program,
                                   run_options{{"--reuid=65534", "--regid=65534", "--clear-groups",
                                                ZORVEL_SNAPSHOT_PROGRAM, file.string()},
                                               plain_path})
                     : record({file.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(std::make_tuple(st.st_uid, st.st_gid), std::make_tuple(c.uid, c.gid));
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  EXPECT_TRUE(is_recording(read_file(file.string())));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"rec.snap"});
}

INSTANTIATE_TEST_SUITE_P(recorder, owner_and_mode, ::testing::ValuesIn(kept_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The lines of an strace log that hold `text`.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  // The last line counts even without a newline, as getline still returns its text.
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

TEST_F(recorder, sets_the_owner_before_the_mode) {
  if (geteuid() != 0 || access(strace_program, X_OK) != 0) {
    ZORVEL_SKIP_WITHOUT("needs root and strace");
  }
  fs::path file = dir / "rec.snap";
  std::ofstream(file) << "old";
  ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0);
  std::string log = (dir / "trace").string();
  run_result r =
      run_program(strace_program, run_options{{"-f", "-o", log, "-e", "trace=fchown,fchmod",
                                               ZORVEL_SNAPSHOT_PROGRAM, file.string()},
                                              path_without_leak_check});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string trace = read_file(log);
  std::size_t owner = trace.find("fchown(");
  std::size_t mode = trace.find("fchmod(");
  ASSERT_NE(owner, std::string::npos) << trace;
  ASSERT_NE(mode, std::string::npos) << trace;
  EXPECT_LT(owner, mode) << trace;
  EXPECT_NE(trace.find("fchmod("), std::string::npos);
  EXPECT_EQ(lines_with(trace, "fchown(").size(), 1U) << trace;
}

// --- The ways of making the new file ---

struct way_case {
  const char* name;
  // A comma-separated list where more than one thing is refused, as in "empty-path,proc-link".
  const char* refused;        // what the kernel refuses (refusing_kernel), or nullptr
  const char* created_sign;   // a line of the trace where FILE was missing
  const char* replaced_sign;  // and where it was replaced
};

// linkat cannot replace an existing name, so where FILE exists the sign shows the link going to a
// .tmp name instead. The "= 0" keeps attempts that failed from counting. The O_EXCL signs stop
// before the result, since that is a descriptor number and may vary.
const way_case way_cases[] = {
    {"unnamed_linked_by_its_descriptor", nullptr, "\"rec.snap\", AT_EMPTY_PATH) = 0",
     ".tmp\", AT_EMPTY_PATH) = 0"},
    {"unnamed_linked_through_proc", "empty-path", "\"rec.snap\", AT_SYMLINK_FOLLOW) = 0",
     ".tmp\", AT_SYMLINK_FOLLOW) = 0"},
    {"named_where_unnamed_files_are_refused", "tmpfile", "\"rec.snap\", RENAME_NOREPLACE) = 0",
     "O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = "},
    {"named_where_no_link_is_allowed", "empty-path,proc-link",
     "\"rec.snap\", RENAME_NOREPLACE) = 0", "O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = "},
};

void PrintTo(const way_case& c, std::ostream* out) {
  *out << c.name;
}

class ways : public recorder, public ::testing::WithParamInterface<way_case> {};

TEST_P(ways, create_and_replace_file_and_leave_nothing_else) {
  const way_case& c = GetParam();
  bool traced = access(strace_program, X_OK) == 0;
  fs::path file = dir / "rec.snap";
  // Beside the folder, whose names the test checks, and removed even when
  // the test fails.
  temp_folder trace_folder("trace");
  std::string log = (trace_folder.path() / "log").string();
  auto record_traced = [&]() {
    std::vector<std::string> args;
    if (traced) {
      args = {"-f", "-o", log, "-e", "trace=openat,linkat,renameat,renameat2"};
    }
    if (c.refused != nullptr) {
      args.insert(args.end(), {ZORVEL_REFUSING_KERNEL, c.refused});
    }
    args.insert(args.end(), {ZORVEL_SNAPSHOT_PROGRAM, file.string()});
    std::string program = traced ? strace_program : args.front();
    if (!traced) {
      args.erase(args.begin());
    }
    return run_program(program, run_options{args, path_without_leak_check});
  };
  for (const char* sign : {c.created_sign, c.replaced_sign}) {
    SCOPED_TRACE(sign);
    run_result r = record_traced();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_recording(read_file(file.string())));
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"rec.snap"});
    if (traced) {
      std::string trace = read_file(log);
      EXPECT_EQ(lines_with(trace, sign).size(), 1U) << trace;
    }
  }
  if (!traced) {
    ZORVEL_SKIP_WITHOUT("strace is not installed: which way was taken is not checked");
  }
}

INSTANTIATE_TEST_SUITE_P(recorder, ways, ::testing::ValuesIn(way_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A new FILE holds its processes' command lines: it is its owner's alone
// in every way the file system lets the recorder make it, and the umask
// may narrow that further.
TEST_P(ways, make_a_new_file_of_mode_0600_that_the_umask_may_narrow) {
  const way_case& c = GetParam();
  fs::path file = dir / "rec.snap";
  for (auto [mask, expected] : {std::pair<mode_t, mode_t>{0, 0600}, {022, 0600}, {0277, 0400}}) {
    SCOPED_TRACE(mask);
    fs::remove(file);
    std::vector<std::string> args;
    if (c.refused != nullptr) {
      args = {c.refused};
    }
    args.push_back(ZORVEL_SNAPSHOT_PROGRAM);
    args.push_back(file.string());
    std::string program = c.refused != nullptr ? ZORVEL_REFUSING_KERNEL : args.front();
    if (c.refused == nullptr) {
      args.erase(args.begin());
    }
    mode_t mask_before = umask(mask);
    run_result r = run_program(program, run_options{args, path_without_leak_check});
    umask(mask_before);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, expected);
  }
}

// --- The command line and standard output ---

// The recorder reads its words as a Linux utility does: one FILE, or -;
// -h, --help and --version; -- before a FILE that starts with -. The
// first word that answers or is refused ends the run, and nothing is
// recorded.
TEST_F(recorder, answers_and_refuses_its_words_as_a_linux_utility) {
  fs::path other_name = dir / "other-name";
  // Run through a link of another name, the program must still call itself zorvel-snapshot, so its
  // text may not depend on the name it was started by.
  fs::create_symlink(ZORVEL_SNAPSHOT_PROGRAM, other_name);
  const std::string version = "zorvel-snapshot " ZORVEL_PROJECT_VERSION
                              "\nRecords the processes and their threads\n"
                              "Written by the zorvel developers; free to use and copy.\n";
  run_result renamed = run_program(other_name.string(), run_options{{"--version"}, plain_path});
  EXPECT_EQ(std::make_tuple(renamed.status, renamed.out, renamed.err),
            std::make_tuple(0, version, std::string()));
  const std::string usage = read_file(ZORVEL_EXPECTED_DIR "/usage-zorvel-snapshot.out");
  auto refused = [](const std::string& word) {
    return "Invalid argument \"" + word +
           "\"!\nTry 'zorvel-snapshot --help' for more information.\n";
  };
  struct word_case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Pairs show which word wins. "-hx" answers at the h, while "-xh" is refused at the x and quoted
  // whole. "--version" still answers after a FILE, but after "--" the word "--help" is only a
  // second FILE and is refused.
  for (const word_case& w : {
           word_case{{"--help"}, 0, usage, ""},
           word_case{{"-h"}, 0, usage, ""},
           word_case{{"-h", "a.snap"}, 0, usage, ""},
           word_case{{"--version"}, 0, version, ""},
           word_case{{"a.snap", "--version"}, 0, version, ""},
           word_case{{}, 1, "", usage},
           word_case{{"--"}, 1, "", usage},
           word_case{{"-?"}, 1, "", refused("-?")},
           word_case{{"-x"}, 1, "", refused("-x")},
           word_case{{"-hx"}, 0, usage, ""},
           word_case{{"-xh"}, 1, "", refused("-xh")},
           word_case{{"--file"}, 1, "", refused("--file")},
           word_case{{""}, 1, "", refused("")},
           word_case{{"a.snap", "b.snap"}, 1, "", refused("b.snap")},
           word_case{{"a.snap", "-"}, 1, "", refused("-")},
           word_case{{"a.snap", "--", "--help"}, 1, "", refused("--help")},
           word_case{{"-", "a.snap", "--help"}, 1, "", refused("a.snap")},
       }) {
    run_result r = record(w.args);
    EXPECT_EQ(std::make_tuple(r.status, r.out, r.err), std::make_tuple(w.status, w.out, w.err))
        << testing::PrintToString(w.args);
  }
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"other-name"});
}

TEST_F(recorder, takes_a_file_that_starts_with_a_dash_after_two_dashes) {
  run_options options{{"--", "-now.snap"}, plain_path};
  // The name must reach the program starting with its dash, which an absolute path would hide, so
  // the run takes place in the folder.
  options.working_dir = dir.string();
  run_result r = run_program(ZORVEL_SNAPSHOT_PROGRAM, options);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(is_recording(read_file((dir / "-now.snap").string())));
}

TEST_F(recorder, writes_no_recording_to_a_terminal) {
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal, here and
  // where the other side is opened.
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  // The other side cannot be opened until it is unlocked, so this comes before ptsname and open.
  ASSERT_EQ(unlockpt(terminal), 0);
  int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(side, 0);
  run_options options{{"-"}, plain_path};
  options.stdout_fd = side;
  run_result r = run_program(ZORVEL_SNAPSHOT_PROGRAM, options);
  close(side);
  close(terminal);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zorvel-snapshot: standard output is a terminal; no recording is written to it\n");
}

TEST_F(recorder, to_a_closed_standard_output_fails_saying_so) {
  run_options options{{"-"}, plain_path};
  options.close_stdout = true;
  run_result r = run_program(ZORVEL_SNAPSHOT_PROGRAM, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "zorvel-snapshot: cannot write standard output: Bad file descriptor\n");
}

// Fills the file system that holds `file` until it takes no more bytes.
void fill_up(const fs::path& file) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<char> block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  int reason = errno;
  close(fd);
  ASSERT_EQ(reason, ENOSPC);
}

// A write that fails ends the run with status 1 and says why, in the
// recorder's words: where the recorder writes the recording itself (to
// standard output, here the device that is always full), and where the
// scanner it starts writes it (a FILE on a full file system), which must
// deliver its message before it ends with _exit.
TEST_F(recorder, says_why_a_write_to_a_full_device_failed) {
  const std::string no_space = "No space left on device\n";
  run_options to_full_device{{"-"}, plain_path};
  to_full_device.stdout_path = "/dev/full";
  run_result piped = run_program(ZORVEL_SNAPSHOT_PROGRAM, to_full_device);
  EXPECT_EQ(std::make_tuple(piped.status, piped.out, piped.err),
            std::make_tuple(1, std::string(),
                            "zorvel-snapshot: cannot write standard output: " + no_space));

  if (!enter_private_tmpfs("mode=0700,size=64k")) {
    ZORVEL_SKIP_WITHOUT("a private mount namespace is refused here");
  }
  fill_up(dir / "fill");
  folder_state before = state_of(dir);
  fs::path file = dir / "rec.snap";
  run_result filed = record({file.string()});
  EXPECT_EQ(std::make_tuple(filed.status, filed.out, filed.err),
            std::make_tuple(1, std::string(),
                            "zorvel-snapshot: cannot write " + file.string() + ": " + no_space));
  EXPECT_EQ(state_of(dir), before);
}

// --- In a pid namespace of the test's own ---

class in_namespace : public recorder {
 protected:
  void SetUp() override {
    recorder::SetUp();
    run_result probe = run_program(
        unshare_program, run_options{{"--pid", "--fork", "--mount-proc", "true"}, plain_path});
    if (probe.status != 0) {
      ZORVEL_SKIP_WITHOUT("unshare is refused here: " << probe.err);
    }
  }

  // Runs a bash script as the first process of a new pid namespace with
  // its own /proc. The script sees $S (zorvel-snapshot), $K (the refusing
  // kernel), $F (the family helper), $D (this test's folder) and the
  // functions of settling.h.
  run_result in_pid_namespace(const std::string& script) {
    std::string prelude = std::string("S=") + ZORVEL_SNAPSHOT_PROGRAM +
                          " K=" + ZORVEL_REFUSING_KERNEL + " F=" + ZORVEL_FAMILY_PROGRAM +
                          " D=" + dir.string() + "; " + settling_functions;
    return run_program(unshare_program, run_options{{"--pid", "--fork", "--mount-proc", "/bin/bash",
                                                     "-c", prelude + script},
                                                    plain_path});
  }

  std::string file(const std::string& name) { return read_file((dir / name).string()); }
};

// The rows of a listing without the recorder's own, which must number
// `recorders`.
std::map<std::uint32_t, listing_row> rows_but_the_recorders(const std::string& out,
                                                            std::size_t recorders) {
  std::map<std::uint32_t, listing_row> rows = listing_rows(out);
  // erase_if returns how many rows it removed. A wrong count is a failure, but the remaining rows
  // are still returned for comparison.
  std::size_t seen =
      std::erase_if(rows, [](const auto& row) { return row.second.name == "zorvel-snapshot"; });
  EXPECT_EQ(seen, recorders);
  return rows;
}

// The recorder is one process writing to standard output, two (it and
// its scanner) writing a file; the rest of that moment is the same, once
// the sleep and the family helper sleep where they stay.
TEST_F(in_namespace, standard_output_gets_the_recording_a_file_gets) {
  fs::create_directory(dir / "cwd");
  run_result r = in_pid_namespace(
      "sleepers 1; threads 3 threads; settled threads;"
      " cd $D/cwd; $S - > $D/piped.snap; echo $? > $D/piped.status;"
      " $S $D/file.snap; echo $? > $D/file.status");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(file("piped.status"), "0\n");
  EXPECT_EQ(file("file.status"), "0\n");
  EXPECT_TRUE(fs::is_empty(dir / "cwd"));
  run_result piped = replay(dir / "piped.snap", {"-n"});
  run_result filed = replay(dir / "file.snap", {"-n"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  ASSERT_EQ(filed.status, 0) << filed.err;
  std::map<std::uint32_t, listing_row> from_pipe = rows_but_the_recorders(piped.out, 1);
  std::map<std::uint32_t, listing_row> from_file = rows_but_the_recorders(filed.out, 2);
  ASSERT_GE(from_file.size(), 3U);
  ASSERT_EQ(from_pipe.size(), from_file.size());
  for (const auto& [pid, row] : from_file) {
    if (pid == 1) {  // the shell, which runs between its commands
      EXPECT_EQ(without_thread_states(from_pipe[pid]), without_thread_states(row));
      continue;
    }
    EXPECT_EQ(from_pipe[pid].text, row.text);
  }
}

// --- Temporary names that another user took first ---

struct taken_case {
  const char* name;
  const char* refused;  // what the refusing kernel refuses, or "" for nothing
  bool file_exists;
};

const taken_case taken_cases[] = {
    {"unnamed_new_file_over_a_file", "", true},
    {"named_new_file_over_a_file", "tmpfile", true},
    {"named_new_file_where_file_is_missing", "tmpfile", false},
};

void PrintTo(const taken_case& c, std::ostream* out) {
  *out << c.name;
}

class taken_names : public in_namespace, public ::testing::WithParamInterface<taken_case> {};

// Whoever may write to FILE's folder may make any names there before the
// run: the names a pid and a count would give (the recorder is pid 1 of
// its namespace here, its scanner pid 2), and names of the temporary
// form with random letters. None of them stops the run or changes.
TEST_P(taken_names, stop_no_run_and_stay_as_they_were) {
  const taken_case& c = GetParam();
  fs::path folder = dir / "w";
  fs::create_directory(folder);
  // 64 pids with 101 counts each make 6464 names, well beyond the pids 1 and 2 expected in the
  // namespace.
  for (int pid = 1; pid <= 64; ++pid) {
    for (int count = 0; count <= 100; ++count) {
      std::ofstream(folder /
                    (".rec.snap." + std::to_string(pid) + "." + std::to_string(count) + ".tmp"));
    }
  }
  // A fixed seed, so every run makes the same names.
  std::mt19937 random(7);
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 1000; ++i) {
    std::string name = ".rec.snap.";
    for (int k = 0; k < 16; ++k) {
      name += letters[random() % letters.size()];
    }
    std::ofstream(folder / (name + ".tmp"));
  }
  if (c.file_exists) {
    std::ofstream(folder / "rec.snap") << "old";
  }
  folder_state before = state_of(folder);
  std::string way = c.refused[0] == '\0' ? "" : "$K " + std::string(c.refused) + " ";
  // exec puts the command in the place of bash, which is pid 1, instead of starting it as a child
  // with a higher pid.
  run_result r = in_pid_namespace("exec " + way + "$S $D/w/rec.snap");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  folder_state after = state_of(folder);
  ASSERT_EQ(after.count("rec.snap"), 1U);
  EXPECT_TRUE(is_recording(after["rec.snap"].bytes));
  for (folder_state* state : {&before, &after}) {
    state->erase(".");
    state->erase("rec.snap");
  }
  EXPECT_EQ(after.size(), before.size());
  // Compared inside EXPECT_TRUE, so a failure does not print thousands of entries. The sizes are
  // checked separately to tell a lost or added name from a changed one.
  EXPECT_TRUE(after == before) << "a name made before the run changed";
}

INSTANTIATE_TEST_SUITE_P(recorder, taken_names, ::testing::ValuesIn(taken_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// One run's line in the signal script's log.
struct signal_run {
  int index;
  std::string signal_name;
  int status;
  int tries;
  std::string file;  // "old" or "new"
  // Counted with ps inside the namespace, so recorders running elsewhere on the machine do not
  // matter.
  int recorders_left;
  std::string entries;
};

int signal_number(const std::string& name) {
  // Anything other than INT and TERM counts as HUP, so a fourth signal in the test's list would
  // need a branch here.
  return name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : SIGHUP;
}

// For each run, the script starts the recorder over an old recording, waits
// a random part of a measured run, and sends the signal. A run that ended
// before its signal is tried again with half the wait.
const char signal_script[] = R"script(
mkdir $D/w && for i in $(seq 3000); do sleep 600 & done
t0=$(date +%s%N); $W $S $D/w/rec.snap || exit 3; t1=$(date +%s%N); took=$((t1 - t0))
cp $D/w/rec.snap $D/old.snap
echo "took $took" > $D/log
n=0
for run in $RUNS; do
  sig=${run%:*}; part=${run#*:}
  for try in 1 2 3 4 5 6 7 8; do
    wait_ns=$((took * part / 1000))
    env --default-signal=INT,TERM,HUP $W $S $D/w/rec.snap 2> $D/err.$n & pid=$!
    sleep $(printf '%d.%09d' $((wait_ns / 1000000000)) $((wait_ns % 1000000000)))
    kill -s $sig $pid; wait $pid; status=$?
    [ $status -ne 0 ] && break
    cp $D/old.snap $D/w/rec.snap; part=$((part / 2))
  done
  left=$(ps -e -o comm= | grep -c '^zorvel-snapshot$')
  if cmp -s $D/w/rec.snap $D/old.snap; then
    kept=old
  else
    kept=new; cp $D/w/rec.snap $D/new.$n.snap; cp $D/old.snap $D/w/rec.snap
  fi
  echo "$n $sig $status $try $kept $left $(ls -A $D/w | tr '\n' ' ')" >> $D/log
  n=$((n + 1))
done
)script";

class signals : public in_namespace, public ::testing::WithParamInterface<const char*> {};

TEST_P(signals, at_random_points_of_a_long_scan_leave_file_whole_and_nothing_beside_it) {
  std::string refused = GetParam();
  // Differs from run to run unless the environment gives a seed. The seed is printed so that a
  // failing run's waits can be drawn again.
  unsigned seed = std::random_device{}();
  if (const char* chosen = std::getenv("ZORVEL_TEST_SEED")) {
    seed = static_cast<unsigned>(std::stoul(chosen));
  }
  std::cout << "seed " << seed << " (ZORVEL_TEST_SEED=" << seed << " repeats this run)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  // Thousandths of the measured time. If that is 2 s, part 500 waits 1 s, and a run that has
  // already ended is tried again with 250, then 125, up to eight tries in all.
  std::uniform_int_distribution<int> part(0, 999);
  std::string runs;
  for (const char* name : {"INT", "TERM", "HUP"}) {
    for (int i = 0; i < 20; ++i) {
      runs += std::string(name) + ":" + std::to_string(part(random)) + " ";
    }
  }
  std::string way = refused.empty() ? "" : std::string(ZORVEL_REFUSING_KERNEL) + " " + refused;
  // The script expands $W unquoted, so an empty value vanishes and a set one splits into program
  // and argument. The script also resets the signals to their defaults through env, because a
  // shell without job control starts background jobs with SIGINT ignored.
  run_result r = in_pid_namespace("W='" + way + "' RUNS='" + runs + "'\n" + signal_script);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream log(file("log"));
  std::string took;
  // The first line holds the measured time and must be taken off before the loop, which expects
  // one run per line.
  std::getline(log, took);
  std::cout << took << " ns for one recording of the namespace\n";
  int runs_seen = 0;
  int new_files = 0;
  for (std::string line; std::getline(log, line);) {
    std::istringstream words(line);
    signal_run run;
    words >> run.index >> run.signal_name >> run.status >> run.tries >> run.file >>
        run.recorders_left;
    // Takes the rest of the line, from the space after the count. The script turns each newline of
    // ls into a space, so a folder holding only the recording gives " rec.snap " with a space at
    // both ends.
    std::getline(words, run.entries);
    SCOPED_TRACE(line);
    ++runs_seen;
    // The shell reports a process killed by a signal as 128 plus its number: 130 for INT, 143 for
    // TERM and 129 for HUP. A run that handled the signal and exited with 1 would fail here.
    EXPECT_EQ(run.status, 128 + signal_number(run.signal_name))
        << file("err." + std::to_string(run.index));
    EXPECT_EQ(run.recorders_left, 0);
    EXPECT_EQ(run.entries, " rec.snap ");
    // The script found FILE no longer equal to the old recording and set a copy aside. It must
    // replay, which a half-written file should not. "old" needs no such check, as cmp found it the
    // same byte for byte.
    if (run.file == "new") {
      ++new_files;
      fs::path whole = dir / ("new." + std::to_string(run.index) + ".snap");
      EXPECT_EQ(replay(whole, {"-n"}).status, 0);
    } else {
      EXPECT_EQ(run.file, "old");
    }
  }
  // Three signals with twenty runs each. Without this count, a log cut short would pass with fewer
  // checks.
  EXPECT_EQ(runs_seen, 60);
  std::cout << new_files << " of the runs ended after FILE was replaced\n";
}

INSTANTIATE_TEST_SUITE_P(recorder, signals, ::testing::Values("", "tmpfile"), [](const auto& info) {
  // An empty parameter cannot serve as a test name, so both values are given words.
  return std::string(info.param[0] == '\0' ? "unnamed_new_file" : "named_new_file");
});

}  // namespace
