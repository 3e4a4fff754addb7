// The replay program's two command lines, FILE first or the file named by
// ZORVEL_REPLAY_BUFFER, and --help and --version under both conventions,
// as seen from outside: exact bytes and status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "desktop_snapshot.h"
#include "hostile_names.h"
#include "recording_bytes.h"

using namespace test_support;

namespace {

// A std::string rather than an array, so that the rows below can join it to literals with +.
const std::string trace_error = "Error: Unable to get trace information!\n";

// Expected in two places: on standard output with status 0 for --help, and on standard error with
// status 1 when neither a file nor the variable is given.
const std::string replay_usage =
    "Usage: zorvel-replay FILE [-n][-p][-t]\n"
    "  or:  ZORVEL_REPLAY_BUFFER=FILE zorvel-replay [-n][-p][-t]\n"
    "Lists the processes of a snapshot taken earlier: FILE is an OS/2 status\n"
    "buffer or a recording made by zorvel-snapshot.\n"
    "  -n  do not sort the list by name\n"
    "  -p  include path names\n"
    "  -t  draw the tree of processes\n";

// The text of -h, as the program writes it with LF.
const std::string usage =
    "Usage is ZORVEL [-n][-p][-t]\n"
    "      where:  -n  means do not sort list by name\n"
    "              -p  means include path names\n"
    "              -t  means draw tree of processes\n\n";

// Works on its own copy, so the caller's text keeps its CR bytes. It turns the CR LF banner of
// banner.err into the one expected under native conventions.
std::string without_cr(std::string text) {
  std::erase(text, '\r');
  return text;
}

// The folder the cases run in, under /tmp so that its absolute paths start
// with "/t": an OS/2 buffer and a recording.
class replay_folder {
 public:
  // path_ is initialized from folder_, so folder_ must remain the first of the two members:
  // members are built in the order of their declaration, whatever the order written here.
  replay_folder() : folder_("replay"), path_(folder_.path().string()) {
    write_file(path_ + "/desktop.snap", desktop().build().bytes);
    write_file(path_ + "/machine.snap", small_machine());
  }
  const std::string& path() const { return path_; }

  // `text` with @os2, @recording and @folder replaced by absolute paths.
  std::string expand(std::string text) const {
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"@os2", path_ + "/desktop.snap"},
          {"@recording", path_ + "/machine.snap"},
          {"@folder", path_}}) {
      // Searches from the start again after each replacement until the token is gone. This ends
      // only because the values do not contain the tokens, so a new token must not occur in any
      // path put in its place. For example, "zorvel-replay: @folder: Is a directory" gets the
      // folder's absolute path in the middle.
      for (std::size_t at; (at = text.find(token)) != std::string::npos;) {
        text.replace(at, token.size(), value);
      }
    }
    return text;
  }

 private:
  temp_folder folder_;
  std::string path_;
};

// What precedes `err` on standard error.
enum class banner {
  none,
  os2,     // the banner with CR LF, and `err` with CR LF
  native,  // the banner with LF
};

// One run and all that is expected of it. Paths are written as tokens because the temporary folder
// does not exist yet when the table is written down, and the test expands them.
struct line_case {
  const char* title;
  const char* variable;           // ZORVEL_REPLAY_BUFFER, expanded; nullptr leaves it unset
  std::vector<std::string> args;  // expanded
  std::string out;                // "=NAME" is the expected file NAME
  banner before;
  std::string err;  // expanded
  int status;
};

void PrintTo(const line_case& c, std::ostream* os) {
  *os << c.title;
}

class replay_command_line : public ::testing::TestWithParam<line_case> {
 protected:
  // One folder serves all cases of the suite, which is sound as long as they only read it. It is
  // created here and not by a static initializer, so it exists only while the suite runs.
  static void SetUpTestSuite() { folder = new replay_folder; }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  static replay_folder* folder;
};

replay_folder* replay_command_line::folder = nullptr;

TEST_P(replay_command_line, gives_exact_streams_and_status) {
  const line_case& c = GetParam();
  // Some rows depend on this: in variable_path_from_slash_t_is_t the file's own path is given as
  // an argument and must be read as the option "/t". In a folder with another first letter those
  // rows would fail for a misleading reason, so the test stops here instead.
  ASSERT_EQ(folder->path().rfind("/t", 0), 0U);
  run_options options;
  for (const std::string& a : c.args) {
    options.args.push_back(folder->expand(a));
  }
  // An unset variable and a set one select different command lines, so nullptr must not be turned
  // into an empty value.
  if (c.variable != nullptr) {
    options.env.emplace_back("ZORVEL_REPLAY_BUFFER", folder->expand(c.variable));
  }
  // Lets rows name files relatively, such as "desktop.snap", and makes "nosuch.snap" a name looked
  // up in a folder with known contents.
  options.working_dir = folder->path();
  run_result r = run_program(ZORVEL_REPLAY_PROGRAM, options);

  // "=desktop.out" is compared with the expected file desktop.out, anything else with the text
  // itself. A literal output that began with "=" could therefore not be written in the table.
  EXPECT_EQ(r.out, c.out.starts_with("=") ? expected(c.out.substr(1)) : c.out);
  // Tokens are expanded before the banner is added, so that a message quoting a path, as in
  // folder_as_file, names the real folder.
  std::string err = folder->expand(c.err);
  switch (c.before) {
    case banner::none:
      break;
    case banner::os2:
      err = banner_then(err);
      break;
    case banner::native:
      // Only the banner loses its CR bytes; the row's own text is written with LF and is compared
      // unchanged, so a stray CR from the program fails the case.
      err = without_cr(expected("banner.err")) + err;
      break;
  }
  EXPECT_EQ(without_build_date(r.err), err);
  EXPECT_EQ(r.status, c.status);
}

const std::string version = "zorvel-replay 2.0.0\n";
// Starts with the colon so that it can follow directly after a file's name; the rest is the
// system's text for a missing file.
const std::string no_such_file = ": No such file or directory\n";

// Without the variable the first argument is the file even if it looks like an option: {"-t"}
// looks for a file called "-t". Only --help and --version in that place are answered at once. The
// conventions then follow the file: an OS/2 buffer gives the CR LF banner and rejects the long
// options, a recording gives LF and accepts them anywhere, the first of the two winning. An
// unreadable file is reported natively when given as an argument, but in OS/2's manner, without
// its name, when given by the variable.
INSTANTIATE_TEST_SUITE_P(
    table, replay_command_line,
    ::testing::Values(
        // Without the variable the first argument is the file.
        line_case{"file_relative", nullptr, {"desktop.snap"}, "=desktop.out", banner::os2, "", 0},
        line_case{
            "file_absolute_from_slash_t", nullptr, {"@os2"}, "=desktop.out", banner::os2, "", 0},
        line_case{"file_then_options",
                  nullptr,
                  {"@os2", "-t", "/N", "-p"},
                  "=desktop-npt.out",
                  banner::os2,
                  "",
                  0},
        line_case{"file_then_an_invalid_option",
                  nullptr,
                  {"desktop.snap", "-x", "-p"},
                  "=desktop-p.out",
                  banner::os2,
                  "Invalid argument \"-x\"!\n\n",
                  0},
        line_case{"file_then_slash_h", nullptr, {"desktop.snap", "/h"}, "", banner::os2, usage, 0},
        line_case{"missing_file_from_slash_h",
                  nullptr,
                  {"/home/zorvel-replay-missing.snap", "-t"},
                  "",
                  banner::native,
                  "zorvel-replay: /home/zorvel-replay-missing.snap" + no_such_file + trace_error,
                  1},
        line_case{"missing_file_from_a_dash",
                  nullptr,
                  {"-t"},
                  "",
                  banner::native,
                  "zorvel-replay: -t" + no_such_file + trace_error,
                  1},
        line_case{
            "missing_file_then_an_invalid_option",
            nullptr,
            {"nosuch.snap", "-x"},
            "",
            banner::native,
            "Invalid argument \"-x\"!\n\nzorvel-replay: nosuch.snap" + no_such_file + trace_error,
            1},
        line_case{"folder_as_file",
                  nullptr,
                  {"@folder"},
                  "",
                  banner::native,
                  "zorvel-replay: @folder: Is a directory\n" + trace_error,
                  1},
        line_case{"no_argument", nullptr, {}, "", banner::none, replay_usage, 1},
        line_case{"help", nullptr, {"--help"}, replay_usage, banner::none, "", 0},
        line_case{"help_before_a_file",
                  nullptr,
                  {"--help", "@os2", "-t"},
                  replay_usage,
                  banner::none,
                  "",
                  0},
        line_case{"version", nullptr, {"--version"}, version, banner::none, "", 0},
        line_case{
            "version_then_help", nullptr, {"--version", "--help"}, version, banner::none, "", 0},
        line_case{"recording",
                  nullptr,
                  {"machine.snap", "-t"},
                  "=small-machine-t.ascii.out",
                  banner::native,
                  "",
                  0},
        line_case{"recording_help_wins_anywhere",
                  nullptr,
                  {"@recording", "-x", "--help", "--version"},
                  usage,
                  banner::none,
                  "",
                  0},
        line_case{"recording_version_wins_anywhere",
                  nullptr,
                  {"@recording", "-t", "--version", "--help"},
                  version,
                  banner::none,
                  "",
                  0},
        line_case{"recording_short_options_keep_their_rule",
                  nullptr,
                  {"@recording", "-V", "--helpme", "--Version", "-t"},
                  "=small-machine-t.ascii.out",
                  banner::native,
                  "Invalid argument \"-V\"!\n\nInvalid argument \"--helpme\"!\n\n"
                  "Invalid argument \"--Version\"!\n\n",
                  0},
        line_case{"recording_dash_h", nullptr, {"@recording", "-h"}, "", banner::native, usage, 0},
        line_case{"os2_buffer_help_and_version_are_invalid",
                  nullptr,
                  {"@os2", "--help", "--version", "-V"},
                  "=desktop.out",
                  banner::os2,
                  "Invalid argument \"--help\"!\n\nInvalid argument \"--version\"!\n\n"
                  "Invalid argument \"-V\"!\n\n",
                  0},
        // With the variable every argument is an option, as it always was.
        line_case{"variable", "@os2", {}, "=desktop.out", banner::os2, "", 0},
        line_case{"variable_relative_name_is_invalid",
                  "desktop.snap",
                  {"desktop.snap"},
                  "=desktop.out",
                  banner::os2,
                  "Invalid argument \"desktop.snap\"!\n\n",
                  0},
        line_case{"variable_path_from_slash_t_is_t",
                  "@os2",
                  {"@os2"},
                  "=desktop-t.out",
                  banner::os2,
                  "",
                  0},
        line_case{"variable_path_from_slash_h_is_h",
                  "@os2",
                  {"/home/u/now.snap", "-t"},
                  "",
                  banner::os2,
                  usage,
                  0},
        line_case{"variable_with_options",
                  "@os2",
                  {"-t", "-n", "-p"},
                  "=desktop-npt.out",
                  banner::os2,
                  "",
                  0},
        line_case{"variable_os2_help_and_version_are_invalid",
                  "@os2",
                  {"--help", "--version"},
                  "=desktop.out",
                  banner::os2,
                  "Invalid argument \"--help\"!\n\nInvalid argument \"--version\"!\n\n",
                  0},
        line_case{"variable_missing_file",
                  "/nonexistent/zorvel/snapshot",
                  {"-t"},
                  "",
                  banner::os2,
                  trace_error,
                  1},
        line_case{"variable_missing_file_help_is_invalid",
                  "/nonexistent/zorvel/snapshot",
                  {"--help"},
                  "",
                  banner::os2,
                  "Invalid argument \"--help\"!\n\n" + trace_error,
                  1},
        line_case{"variable_recording",
                  "@recording",
                  {"-t"},
                  "=small-machine-t.ascii.out",
                  banner::native,
                  "",
                  0},
        line_case{
            "variable_recording_help", "@recording", {"-n", "--help"}, usage, banner::none, "", 0},
        line_case{"variable_recording_version",
                  "@recording",
                  {"--version"},
                  version,
                  banner::none,
                  "",
                  0}),
    [](const auto& info) { return std::string(info.param.title); });

// Has no fields for standard error and status, because the test demands an empty one and 0 for
// every row.
struct long_option_case {
  std::vector<std::string> args;
  std::string out;
};

// The live program follows Linux's conventions; its answers come before
// /proc is read, and name the program whatever it was started as.
TEST(live_program, answers_help_and_version_on_standard_output_without_a_banner) {
  replay_folder folder;
  // A link with an unrelated name starts the same program with another argv[0], which must not
  // show up in the answers.
  std::string other_name = folder.path() + "/ps";
  ASSERT_EQ(symlink(ZORVEL_LIVE_PROGRAM, other_name.c_str()), 0);
  for (const std::string& program : {std::string(ZORVEL_LIVE_PROGRAM), other_name}) {
    // The first long option decides: "--version" before "--help" gives the version. Short
    // arguments before it, even invalid ones such as "-x", are not reported. Each row needs at
    // least one argument, since the failure messages use args.back().
    for (const long_option_case& c :
         {long_option_case{{"--help"}, usage}, long_option_case{{"-t", "-V", "--help"}, usage},
          long_option_case{{"--version"}, "zorvel 2.0.0\n"},
          long_option_case{{"-x", "--version", "--help"}, "zorvel 2.0.0\n"}}) {
      run_result r = run_program(program, run_options{c.args});
      EXPECT_EQ(r.out, c.out) << program << ' ' << c.args.back();
      EXPECT_EQ(r.err, "") << program << ' ' << c.args.back();
      EXPECT_EQ(r.status, 0) << program << ' ' << c.args.back();
    }
  }
}

TEST(replay_program, names_itself_whatever_it_was_started_as) {
  replay_folder folder;
  // The link bears the name of the other program, so an answer taken from argv[0] would read
  // "zorvel 2.0.0" and fail.
  std::string other_name = folder.path() + "/zorvel";
  ASSERT_EQ(symlink(ZORVEL_REPLAY_PROGRAM, other_name.c_str()), 0);
  // Covers both places where --version is answered: as the first argument, with no file, and after
  // a file. The second needs the recording, because with an OS/2 buffer the option would be
  // reported as invalid.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {folder.path() + "/machine.snap", "--version"}}) {
    run_result r = run_program(other_name, run_options{args});
    EXPECT_EQ(r.out, version);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// A FILE that cannot be read is named as a process's name is shown, so
// that its name sends nothing to the terminal.
TEST(replay_program, names_a_file_it_cannot_read_with_question_marks_for_control_bytes) {
  replay_folder folder;
  for (const hostile_name& h : hostile_names()) {
    // The locale belongs to the case, since it decides which bytes form characters and so how the
    // name is shown. The file is never created: the name matters only in the error message.
    run_options options{{h.name, "-t"}, {{"LC_ALL", h.locale}}};
    options.working_dir = folder.path();
    run_result r = run_program(ZORVEL_REPLAY_PROGRAM, options);
    // The name is passed as h.name but expected as h.shown, between the native banner and the
    // usual two messages.
    EXPECT_EQ(without_build_date(r.err), without_cr(expected("banner.err")) + "zorvel-replay: " +
                                             h.shown + no_such_file + trace_error)
        << h.what;
    // Looks at the raw standard error, independently of h.shown, so a control byte that had
    // slipped into the expected text as well would still be caught.
    EXPECT_FALSE(holds_control_byte(r.err)) << h.what;
    EXPECT_EQ(r.out, "") << h.what;
    EXPECT_EQ(r.status, 1) << h.what;
  }
}

}  // namespace
