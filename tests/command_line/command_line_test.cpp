// The replay program's two command lines, FILE among the words or the
// file named by ZORVEL_REPLAY_BUFFER, under both conventions, and the live
// program's, as seen from outside: exact bytes and status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "desktop_snapshot.h"
#include "hostile_names.h"
#include "recording_bytes.h"

using namespace test_support;

namespace {

// Opens standard error when the file named cannot be opened, is of neither kind or is a damaged
// recording. The rows append a second line that names the file and the cause. A version 1
// recording that lacks what -u or -a needs is refused by a line of its own, without this one.
const std::string trace_error = "Error: Unable to get trace information!\n";

// The text of OS/2's -h, as the program writes it with LF.
const std::string os2_usage =
    "Usage is ZORVEL [-n][-p][-t]\n"
    "      where:  -n  means do not sort list by name\n"
    "              -p  means include path names\n"
    "              -t  means draw tree of processes\n\n";

// ZORVEL_PROJECT_VERSION has to expand to a string literal: the compiler joins it with the
// literals on either side before the + operators run.
std::string version_of(const std::string& program) {
  return program + " " ZORVEL_PROJECT_VERSION
                   "\nLists the processes and their threads\n"
                   "Written by the zorvel developers; free to use and copy.\n";
}

// The refusal under Linux's rules; OS/2's rules report a word with a blank line after it and no
// hint, so those rows spell their text out. `word` is the text as the program shows it, which for
// a word with control bytes means '?' in their places: "-\x1b]2;x\x07" is expected as "-?]2;x?".
std::string refused(const std::string& word, const std::string& program = "zorvel-replay") {
  return "Invalid argument \"" + word + "\"!\nTry '" + program + " --help' for more information.\n";
}

// The folder the cases run in, under /tmp so that its absolute paths start
// with "/t": an OS/2 buffer (also as -desktop.snap), a recording, and two
// files of neither kind: an empty one, and one longer than a status
// buffer that does not start with a recording's magic.
class replay_folder {
 public:
  // Members are built in the order of their declaration, so folder_ exists by the time path_
  // copies its name. Swapping the two declarations would make path_ read a folder that is not
  // built yet.
  replay_folder() : folder_("replay"), path_(folder_.path().string()) {
    write_file(path_ + "/desktop.snap", desktop().build().bytes);
    // The same buffer under a name with a leading dash, which the row with "--" needs: there the
    // word after the two dashes has to be taken as the file and not as an option.
    write_file(path_ + "/-desktop.snap", desktop().build().bytes);
    write_file(path_ + "/machine.snap", small_machine());
    write_file(path_ + "/empty.snap", {});
    // One byte more than the 32768 that a status buffer may have. The 'x' bytes cannot pass for a
    // recording either, as the magic starts with 'Z', so the length alone decides which error is
    // given.
    write_file(path_ + "/long.bin", std::vector<std::uint8_t>(32769, 'x'));
  }
  const std::string& path() const { return path_; }

  // `text` with @os2, @recording and @folder replaced by absolute paths.
  std::string expand(std::string text) const {
    // The tokens are replaced one after another, each wherever it occurs, and text without a token
    // comes back unchanged. "@folder/empty.snap" becomes the folder's absolute path followed by
    // "/empty.snap".
    for (const auto& [token, value] :
         {std::pair<std::string, std::string>{"@os2", path_ + "/desktop.snap"},
          {"@recording", path_ + "/machine.snap"},
          {"@folder", path_}}) {
      // Each search starts again at the beginning of the text, so a value must not contain its own
      // token: the loop would then never run out of matches.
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

// One run of the replay and all that it must give. The rows fill the fields by position, so a
// field added or moved here shifts the meaning of every row below. The title also becomes part of
// the test's name, for which GoogleTest accepts only letters, digits and underscores, and no title
// twice within one instantiation.
struct line_case {
  const char* title;
  // An empty string is not the same as nullptr here: it would set the variable to an empty value
  // instead of leaving it out.
  const char* variable;           // ZORVEL_REPLAY_BUFFER, expanded; nullptr leaves it unset
  std::vector<std::string> args;  // expanded
  const char* input;              // standard input, expanded; nullptr: /dev/null
  std::string out;                // "=NAME" is the expected file NAME
  bool os2_banner;                // the banner before `err`, both with CR LF
  std::string err;                // expanded, or "=NAME"
  int status;
};

// GoogleTest finds this overload through the namespace of line_case and prints the title for a
// failed row. Without it the row would be shown as the raw bytes of the struct.
void PrintTo(const line_case& c, std::ostream* os) {
  *os << c.title;
}

// Rows share one folder, because the test body only reads from it and building it anew for each
// row would gain nothing. A row that changed a file there would alter what later rows see.
class replay_command_line : public ::testing::TestWithParam<line_case> {
 protected:
  // GoogleTest treats each instantiation as a suite of its own, so this runs once for the
  // os2_buffer rows and once for the native rows, each time with a new folder.
  static void SetUpTestSuite() { folder = new replay_folder; }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }
  static replay_folder* folder;
};

// A static member that is not inline needs this definition outside the class. It stays null until
// SetUpTestSuite runs, so rows must not touch the folder while they are being built; that is why
// they hold tokens and the body expands them.
replay_folder* replay_command_line::folder = nullptr;

// Turns one row into a run: words, variable and standard input are expanded and handed to
// run_program, then both streams and the status are compared in full. The final checks are
// EXPECTs, so a row that fails shows every stream that differs and not just the first.
TEST_P(replay_command_line, gives_exact_streams_and_status) {
  const line_case& c = GetParam();
  // The row variable_path_from_slash_t_is_t passes the buffer's absolute path as a word while the
  // variable already names the file. OS/2's rules look at the second character only, so "/tmp/..."
  // must act as -t. With a temporary folder elsewhere that row would fail for no fault of the
  // program, so the test stops here. Searching with rfind from position 0 matches only at the very
  // start.
  ASSERT_EQ(folder->path().rfind("/t", 0), 0U);
  run_options options;
  for (const std::string& a : c.args) {
    options.args.push_back(folder->expand(a));
  }
  if (c.variable != nullptr) {
    options.env.emplace_back("ZORVEL_REPLAY_BUFFER", folder->expand(c.variable));
  }
  // Lets rows name files by bare names such as "desktop.snap". Messages repeat a name as it was
  // typed, so these rows also expect it without the folder.
  options.working_dir = folder->path();
  // -1 stands for no input given, for which the run gets /dev/null. O_CLOEXEC closes this
  // descriptor number when the program is executed, so the file does not stay open there under a
  // second number.
  int input = c.input == nullptr ? -1 : open(folder->expand(c.input).c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open also gives -1, which would pass for a row without input and run it against
  // /dev/null. The check tells the two apart before the run.
  ASSERT_TRUE(c.input == nullptr || input >= 0);
  options.stdin_fd = input;
  run_result r = run_program(ZORVEL_REPLAY_PROGRAM, options);
  // The test opened the descriptor, so it closes it, once the program has ended; rows without
  // input have nothing to close.
  if (input >= 0) {
    close(input);
  }

  // A leading '=' is cut off and the rest names the file to compare with: "=desktop.out" stands
  // for expected("desktop.out"). A literal output that starts with '=' can therefore not be
  // written in a row.
  EXPECT_EQ(r.out, c.out.starts_with("=") ? expected(c.out.substr(1)) : c.out);
  // Only a literal is expanded, since messages may quote the folder's absolute path, as "@folder:
  // Is a directory" does. The text of an expected file is taken as it stands.
  std::string err = c.err.starts_with("=") ? expected(c.err.substr(1)) : folder->expand(c.err);
  // The output passes through without_build_date on every row, whether or not a banner is
  // expected, so a banner that appears where none belongs still shows up as a difference.
  EXPECT_EQ(without_build_date(r.err), c.os2_banner ? banner_then(err) : err);
  EXPECT_EQ(r.status, c.status);
}

// This and the next two causes start with ": " because the rows write them straight after the
// file's name, and end with the newline that closes the line.
const std::string no_such_file = ": No such file or directory\n";
// Zero bytes hold neither a magic nor a header, and /dev/null and an empty standard input must
// give the same cause as an empty file on disk.
const std::string empty_file = ": empty: neither a recording nor an OS/2 status buffer\n";
const std::string too_long_file =
    ": neither a recording (no magic) nor an OS/2 status buffer (more than 32768 bytes)\n";
// Expected on standard output with status 0 when help was asked for, and on standard error with
// status 1 when no file was named. The '=' makes the test body read it from the expected files in
// both places.
const std::string usage = "=usage-zorvel-replay.out";
// The text is the same with a recording, with a missing file and with no file at all. Under OS/2's
// rules --version is an invalid argument, so no row of the os2_buffer group uses this.
const std::string version = version_of("zorvel-replay");

// OS/2's rules, for an OS/2 buffer named either way: only an option's
// second character counts, and what is not an option is reported and
// skipped.
INSTANTIATE_TEST_SUITE_P(
    os2_buffer, replay_command_line,
    ::testing::Values(
        line_case{"file_relative", nullptr, {"desktop.snap"}, nullptr, "=desktop.out", true, "", 0},
        line_case{
            "file_absolute_from_slash_t", nullptr, {"@os2"}, nullptr, "=desktop.out", true, "", 0},
        line_case{"options_before_and_after_the_file",
                  nullptr,
                  {"-t", "@os2", "/N", "-p"},
                  nullptr,
                  "=desktop-npt.out",
                  true,
                  "",
                  0},
        line_case{"grouped_letters_are_their_first",
                  nullptr,
                  {"desktop.snap", "-npt"},
                  nullptr,
                  "=desktop-n.out",
                  true,
                  "",
                  0},
        line_case{"an_invalid_option_is_skipped",
                  nullptr,
                  {"desktop.snap", "-x", "-p"},
                  nullptr,
                  "=desktop-p.out",
                  true,
                  "Invalid argument \"-x\"!\n\n",
                  0},
        line_case{"the_native_words_are_invalid_arguments",
                  nullptr,
                  {"-u", "root", "desktop.snap", "-s", "-k", "-a", "-S", "12"},
                  nullptr,
                  "=desktop.out",
                  true,
                  "Invalid argument \"-u\"!\n\nInvalid argument \"root\"!\n\n"
                  "Invalid argument \"-s\"!\n\nInvalid argument \"-k\"!\n\n"
                  "Invalid argument \"-a\"!\n\nInvalid argument \"-S\"!\n\n"
                  "Invalid argument \"12\"!\n\n",
                  0},
        line_case{"a_second_file_is_an_invalid_argument",
                  nullptr,
                  {"desktop.snap", "machine.snap", "-t"},
                  nullptr,
                  "=desktop-t.out",
                  true,
                  "Invalid argument \"machine.snap\"!\n\n",
                  0},
        line_case{"slash_h", nullptr, {"desktop.snap", "/h"}, nullptr, "", true, os2_usage, 0},
        line_case{"dash_h_before_the_file",
                  nullptr,
                  {"-h", "desktop.snap"},
                  nullptr,
                  "",
                  true,
                  os2_usage,
                  0},
        line_case{"help_and_version_are_invalid",
                  nullptr,
                  {"--help", "@os2", "--version", "-V"},
                  nullptr,
                  "=desktop.out",
                  true,
                  "Invalid argument \"--help\"!\n\nInvalid argument \"--version\"!\n\n"
                  "Invalid argument \"-V\"!\n\n",
                  0},
        line_case{
            "dash_is_standard_input", nullptr, {"-", "-t"}, "@os2", "=desktop-t.out", true, "", 0},
        line_case{"a_file_after_two_dashes_may_start_with_a_dash",
                  nullptr,
                  {"-t", "--", "-desktop.snap"},
                  nullptr,
                  "=desktop-t.out",
                  true,
                  "Invalid argument \"--\"!\n\n",
                  0},
        line_case{"two_dashes_after_the_file_end_nothing",
                  nullptr,
                  {"desktop.snap", "--", "-t"},
                  nullptr,
                  "=desktop-t.out",
                  true,
                  "Invalid argument \"--\"!\n\n",
                  0},
        line_case{"variable", "@os2", {}, nullptr, "=desktop.out", true, "", 0},
        line_case{"variable_relative_name_is_invalid",
                  "desktop.snap",
                  {"desktop.snap"},
                  nullptr,
                  "=desktop.out",
                  true,
                  "Invalid argument \"desktop.snap\"!\n\n",
                  0},
        line_case{"variable_path_from_slash_t_is_t",
                  "@os2",
                  {"@os2"},
                  nullptr,
                  "=desktop-t.out",
                  true,
                  "",
                  0},
        line_case{"variable_path_from_slash_h_is_h",
                  "@os2",
                  {"/home/u/now.snap", "-t"},
                  nullptr,
                  "",
                  true,
                  os2_usage,
                  0},
        line_case{"variable_with_options",
                  "@os2",
                  {"-t", "-n", "-p"},
                  nullptr,
                  "=desktop-npt.out",
                  true,
                  "",
                  0},
        line_case{"variable_help_and_version_are_invalid",
                  "@os2",
                  {"--help", "--version"},
                  nullptr,
                  "=desktop.out",
                  true,
                  "Invalid argument \"--help\"!\n\nInvalid argument \"--version\"!\n\n",
                  0},
        line_case{
            "variable_dash_is_standard_input", "-", {"-t"}, "@os2", "=desktop-t.out", true, "", 0}),
    [](const auto& info) { return std::string(info.param.title); });

// Linux's rules, for a recording, and for the command line itself while
// the replay does not know what its file holds: no banner, grouped
// letters, "--", and an invalid word ends the run with status 1 before
// any record is read.
INSTANTIATE_TEST_SUITE_P(
    native, replay_command_line,
    ::testing::Values(
        line_case{"recording",
                  nullptr,
                  {"machine.snap", "-t"},
                  nullptr,
                  "=small-machine-t.ascii.out",
                  false,
                  "",
                  0},
        line_case{"a_version_1_recording_refuses_users_after_the_word_u_takes",
                  nullptr,
                  {"-u", "root", "machine.snap", "-t"},
                  nullptr,
                  "",
                  false,
                  "zorvel-replay: a recording of version 1 holds no users: -u needs a "
                  "recording of version 2 or later\n",
                  1},
        line_case{"a_version_1_recording_refuses_command_lines",
                  nullptr,
                  {"machine.snap", "-a"},
                  nullptr,
                  "",
                  false,
                  "zorvel-replay: a recording of version 1 holds no command lines: -a needs "
                  "a recording of version 2 or later\n",
                  1},
        line_case{"a_user_no_machine_has_ends_the_run_before_the_file_is_read",
                  nullptr,
                  {"-uno-such-user-zorvel", "machine.snap"},
                  nullptr,
                  "",
                  false,
                  "zorvel-replay: no user \"no-such-user-zorvel\"\n",
                  1},
        line_case{"an_operand_after_the_file_is_a_pid",
                  nullptr,
                  {"machine.snap", "0"},
                  nullptr,
                  "",
                  false,
                  "Invalid argument \"0\"!\nTry 'zorvel-replay --help' for more information.\n",
                  1},
        line_case{"recording_options_before_the_file",
                  nullptr,
                  {"-T", "@recording"},
                  nullptr,
                  "=small-machine-t.ascii.out",
                  false,
                  "",
                  0},
        line_case{"recording_from_standard_input",
                  nullptr,
                  {"-t", "-"},
                  "@recording",
                  "=small-machine-t.ascii.out",
                  false,
                  "",
                  0},
        line_case{"recording_after_two_dashes",
                  nullptr,
                  {"-t", "--", "machine.snap"},
                  nullptr,
                  "=small-machine-t.ascii.out",
                  false,
                  "",
                  0},
        line_case{
            "recording_help", nullptr, {"@recording", "--help"}, nullptr, usage, false, "", 0},
        line_case{"recording_dash_h_before_the_file",
                  nullptr,
                  {"-h", "@recording"},
                  nullptr,
                  usage,
                  false,
                  "",
                  0},
        line_case{"recording_help_letter_in_a_group",
                  nullptr,
                  {"@recording", "-t?"},
                  nullptr,
                  usage,
                  false,
                  "",
                  0},
        line_case{"recording_version",
                  nullptr,
                  {"@recording", "--version"},
                  nullptr,
                  version,
                  false,
                  "",
                  0},
        line_case{"recording_help_after_an_option",
                  nullptr,
                  {"@recording", "-t", "--help", "-x"},
                  nullptr,
                  usage,
                  false,
                  "",
                  0},
        line_case{"recording_unknown_letter",
                  nullptr,
                  {"@recording", "-V"},
                  nullptr,
                  "",
                  false,
                  refused("-V"),
                  1},
        line_case{"recording_unknown_letter_in_a_group",
                  nullptr,
                  {"@recording", "-tx", "--help"},
                  nullptr,
                  "",
                  false,
                  refused("-tx"),
                  1},
        line_case{"recording_unknown_long_option",
                  nullptr,
                  {"@recording", "--tree"},
                  nullptr,
                  "",
                  false,
                  refused("--tree"),
                  1},
        line_case{"recording_slash_is_no_option",
                  nullptr,
                  {"@recording", "/t"},
                  nullptr,
                  "",
                  false,
                  refused("/t"),
                  1},
        line_case{"recording_second_file",
                  nullptr,
                  {"@recording", "-t", "desktop.snap"},
                  nullptr,
                  "",
                  false,
                  refused("desktop.snap"),
                  1},
        line_case{"recording_two_dashes_end_the_options",
                  nullptr,
                  {"@recording", "--", "-t"},
                  nullptr,
                  "",
                  false,
                  refused("-t"),
                  1},
        line_case{"recording_a_second_dash",
                  nullptr,
                  {"@recording", "-"},
                  nullptr,
                  "",
                  false,
                  refused("-"),
                  1},
        // Without FILE only the usage and the version answer.
        line_case{"no_argument", nullptr, {}, nullptr, "", false, usage, 1},
        line_case{"no_file_an_option", nullptr, {"-t"}, nullptr, "", false, usage, 1},
        line_case{"no_file_an_invalid_option", nullptr, {"-x"}, nullptr, "", false, usage, 1},
        line_case{"no_file_two_dashes", nullptr, {"-t", "--"}, nullptr, "", false, usage, 1},
        line_case{"no_file_help", nullptr, {"--help"}, nullptr, usage, false, "", 0},
        line_case{"no_file_dash_h", nullptr, {"-h"}, nullptr, usage, false, "", 0},
        line_case{"no_file_question_mark", nullptr, {"-n", "-?"}, nullptr, usage, false, "", 0},
        line_case{"no_file_version", nullptr, {"--version"}, nullptr, version, false, "", 0},
        line_case{"no_file_version_then_help",
                  nullptr,
                  {"--version", "--help"},
                  nullptr,
                  version,
                  false,
                  "",
                  0},
        line_case{
            "no_file_invalid_then_help", nullptr, {"-x", "--help"}, nullptr, "", false, usage, 1},
        // A FILE that cannot be opened: the trace error after the options,
        // and the line that names it after that.
        line_case{"missing_file_from_slash_h",
                  nullptr,
                  {"/home/zorvel-replay-missing.snap", "-t"},
                  nullptr,
                  "",
                  false,
                  trace_error + "zorvel-replay: /home/zorvel-replay-missing.snap" + no_such_file,
                  1},
        line_case{"missing_file_after_two_dashes",
                  nullptr,
                  {"--", "-t"},
                  nullptr,
                  "",
                  false,
                  trace_error + "zorvel-replay: -t" + no_such_file,
                  1},
        line_case{
            "missing_file_help", nullptr, {"nosuch.snap", "-h"}, nullptr, usage, false, "", 0},
        line_case{"missing_file_version",
                  nullptr,
                  {"--version", "nosuch.snap"},
                  nullptr,
                  version,
                  false,
                  "",
                  0},
        line_case{"missing_file_then_an_invalid_option",
                  nullptr,
                  {"nosuch.snap", "-x"},
                  nullptr,
                  "",
                  false,
                  refused("-x"),
                  1},
        line_case{"folder_as_file",
                  nullptr,
                  {"@folder"},
                  nullptr,
                  "",
                  false,
                  trace_error + "zorvel-replay: @folder: Is a directory\n",
                  1},
        // A file of neither kind fails as one that cannot be opened: no
        // banner, and its options read by Linux's rules.
        line_case{"empty_file",
                  nullptr,
                  {"empty.snap", "-t"},
                  nullptr,
                  "",
                  false,
                  trace_error + "zorvel-replay: empty.snap" + empty_file,
                  1},
        line_case{"empty_standard_input",
                  nullptr,
                  {"-"},
                  nullptr,
                  "",
                  false,
                  trace_error + "zorvel-replay: standard input" + empty_file,
                  1},
        line_case{"dev_null",
                  nullptr,
                  {"/dev/null"},
                  nullptr,
                  "",
                  false,
                  trace_error + "zorvel-replay: /dev/null" + empty_file,
                  1},
        line_case{"longer_than_a_status_buffer",
                  nullptr,
                  {"-n", "long.bin"},
                  nullptr,
                  "",
                  false,
                  trace_error + "zorvel-replay: long.bin" + too_long_file,
                  1},
        line_case{"empty_file_help", nullptr, {"empty.snap", "-h"}, nullptr, usage, false, "", 0},
        line_case{"longer_than_a_status_buffer_invalid_option",
                  nullptr,
                  {"long.bin", "/t"},
                  nullptr,
                  "",
                  false,
                  refused("/t"),
                  1},
        line_case{"variable_empty_file",
                  "@folder/empty.snap",
                  {},
                  nullptr,
                  "",
                  false,
                  trace_error + "zorvel-replay: @folder/empty.snap" + empty_file,
                  1},
        line_case{"variable_longer_than_a_status_buffer_version",
                  "@folder/long.bin",
                  {"--version"},
                  nullptr,
                  version,
                  false,
                  "",
                  0},
        line_case{"variable_recording",
                  "@recording",
                  {"-t"},
                  nullptr,
                  "=small-machine-t.ascii.out",
                  false,
                  "",
                  0},
        line_case{"variable_recording_help",
                  "@recording",
                  {"-n", "--help"},
                  nullptr,
                  usage,
                  false,
                  "",
                  0},
        line_case{"variable_recording_version",
                  "@recording",
                  {"--version"},
                  nullptr,
                  version,
                  false,
                  "",
                  0},
        line_case{"variable_recording_takes_no_file",
                  "@recording",
                  {"-t", "machine.snap"},
                  nullptr,
                  "",
                  false,
                  refused("machine.snap"),
                  1},
        line_case{"variable_missing_file",
                  "/nonexistent/zorvel/snapshot",
                  {"-t"},
                  nullptr,
                  "",
                  false,
                  trace_error + "zorvel-replay: /nonexistent/zorvel/snapshot" + no_such_file,
                  1},
        line_case{"variable_missing_file_help",
                  "/nonexistent/zorvel/snapshot",
                  {"--help"},
                  nullptr,
                  usage,
                  false,
                  "",
                  0},
        line_case{"variable_missing_file_invalid_option",
                  "/nonexistent/zorvel/snapshot",
                  {"-x"},
                  nullptr,
                  "",
                  false,
                  refused("-x"),
                  1}),
    [](const auto& info) { return std::string(info.param.title); });

// Grouped letters set each of theirs, in any order and either case, as
// the same letters one to a word do.
TEST(replay_program, grouped_letters_give_what_the_letters_one_by_one_give) {
  // The file has to be a recording: for an OS/2 buffer only an option's second character counts,
  // and "-npt" would mean -n alone, as the row grouped_letters_are_their_first expects.
  replay_folder folder;
  const std::string recording = folder.path() + "/machine.snap";
  // Two spellings of the same request. The pairs below vary the order ("-tp" and "-pt"), the
  // number of letters, and the case, with "-Tn" "-P" against "-t" "-n" "-p".
  struct grouping {
    std::vector<std::string> grouped, one_by_one;
  };
  for (const grouping& g :
       {grouping{{"-tp"}, {"-t", "-p"}}, grouping{{"-pt"}, {"-t", "-p"}},
        grouping{{"-npt"}, {"-n", "-p", "-t"}}, grouping{{"-Tn", "-P"}, {"-t", "-n", "-p"}}}) {
    // The elements of a braced list are const, so the words are copied before the file is put in
    // front of them.
    std::vector<std::string> grouped = g.grouped;
    std::vector<std::string> one_by_one = g.one_by_one;
    grouped.insert(grouped.begin(), recording);
    one_by_one.insert(one_by_one.begin(), recording);
    // The braces fill run_options by position, and its first member is the list of words. The
    // other options keep their defaults, so the file is named by its full path and no working
    // folder is needed.
    run_result a = run_program(ZORVEL_REPLAY_PROGRAM, run_options{grouped});
    run_result b = run_program(ZORVEL_REPLAY_PROGRAM, run_options{one_by_one});
    // Equal outputs alone would prove little, as two runs that fail alike also agree. The status
    // and the empty error stream show that the grouped word was accepted.
    EXPECT_EQ(a.status, 0) << g.grouped[0] << a.err;
    EXPECT_EQ(a.err, "") << g.grouped[0];
    EXPECT_EQ(a.out, b.out) << g.grouped[0];
  }
  // Both of -tp are there: the tree, and the paths under the rows.
  run_result both = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{recording, "-tp"}});
  // Equal outputs would also result if both spellings lost the same letter, so this looks for what
  // each letter adds. A blank line before the "PID " heading means that the tree stands above the
  // listing, and a line that ends in a full path comes from -p.
  EXPECT_NE(both.out.find("\n\nPID "), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("/usr/bin/bash\n"), std::string::npos) << both.out;
}

// A PID operand is its decimal value, however many zeros lead it: each
// word of a row chooses what the row's first word chooses, and a value of
// 0 or past 4194303 is refused whatever its length.
TEST(replay_program, takes_a_pid_operand_whatever_zeros_lead_it) {
  replay_folder folder;
  const std::string recording = folder.path() + "/machine.snap";
  // The first word of each row is the plain spelling that the others are measured by. The largest
  // PID, 4194303, has seven digits, so "00000736" with eight is the shortest spelling here that a
  // limit on the number of digits would refuse, and the longest ones go beyond the digits of a
  // 64-bit number.
  const std::vector<std::vector<std::string>> same = {
      {"736", "0736", "0000736", "00000736", "00000000000000000000736"},
      {"1", "01", "00000001", "000000000000000000000000000001"},
  };
  for (const std::vector<std::string>& words : same) {
    run_result first = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{recording, "-t", words[0]}});
    // If the plain spelling failed, every comparison with its output would be empty of meaning, so
    // the test ends here instead.
    ASSERT_EQ(first.status, 0) << first.err;
    // The plain word is run again among the others, which also checks that its error stream is
    // empty.
    for (const std::string& word : words) {
      run_result r = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{recording, "-t", word}});
      EXPECT_EQ(r.out, first.out) << word;
      EXPECT_EQ(r.err, "") << word;
      EXPECT_EQ(r.status, 0) << word;
    }
  }
  // Each word fails for its own reason. "00000000" has the value 0, and "000000004194304" is one
  // past the largest PID behind its zeros. 4294967297 is 2^32 + 1, which cut to 32 bits would be 1
  // and so choose process 1. "0x1" is not decimal.
  for (const char* word : {"00000000", "000000004194304", "04294967297", "0x1"}) {
    run_result r = run_program(ZORVEL_REPLAY_PROGRAM, run_options{{recording, word}});
    EXPECT_EQ(r.out, "") << word;
    // The refused word is expected exactly as typed, leading zeros included, and not as the number
    // read from it.
    EXPECT_EQ(r.err, refused(word, "zorvel-replay")) << word;
    EXPECT_EQ(r.status, 1) << word;
  }
}

// A row for the live program, filled by position like line_case. It has no variable, input or
// banner, and its texts are compared without expansion, so tokens such as @folder mean nothing
// here. Only `out` may name an expected file.
struct live_case {
  std::vector<std::string> args;
  std::string out;  // "=NAME" is the expected file NAME
  std::string err;
  int status;
};

// The live program reads its words as a Linux utility does, the first
// that answers or is refused ending the run before /proc is read (the
// sandbox's tests show it), and names itself whatever it was started as.
TEST(live_program, answers_and_refuses_its_words_as_a_linux_utility) {
  // Serves only as a place for the symbolic link; the live program is given none of its files.
  replay_folder folder;
  std::string other_name = folder.path() + "/ps";
  // Started through the link, the program gets a path ending in "ps" as its own name. The expected
  // texts still say "zorvel", so a message built from that name would fail.
  ASSERT_EQ(symlink(ZORVEL_LIVE_PROGRAM, other_name.c_str()), 0);
  const std::string live_usage = "=usage-zorvel.out";
  const std::string live_version = version_of("zorvel");
  // Puts the live program's name in the hint, where the default of refused would name the replay.
  auto no = [](const std::string& word) { return refused(word, "zorvel"); };
  for (const std::string& program : {std::string(ZORVEL_LIVE_PROGRAM), other_name}) {
    // The words are read from left to right and the first that answers or is refused decides.
    // "-tn" "--help" "-x" gives the usage because -x is never reached, while "-x" "--help" is
    // refused. A group is refused as a whole word: "-px" is reported, not "x". -u takes the next
    // word as its value, so "-u" "root" "--help" still answers, and "-tku" with nothing after it
    // is refused.
    for (const live_case& c : {
             // The user rows rely on the list being split at commas, with each part looked up by
             // itself. "root," leaves an empty last part, hence the message about user "", and
             // "0,99999999999999999999" passes its first part and fails on the second. Control
             // bytes in a user's name are shown as '?', as in a refused word.
             live_case{{"--help"}, live_usage, "", 0},
             live_case{{"-h"}, live_usage, "", 0},
             live_case{{"-?"}, live_usage, "", 0},
             live_case{{"-H"}, live_usage, "", 0},
             live_case{{"-tn", "--help", "-x"}, live_usage, "", 0},
             live_case{{"-pH"}, live_usage, "", 0},
             live_case{{"--version"}, live_version, "", 0},
             live_case{{"-n", "--version", "--help"}, live_version, "", 0},
             live_case{{"-x"}, "", no("-x"), 1},
             live_case{{"-V"}, "", no("-V"), 1},
             live_case{{"-t", "-px"}, "", no("-px"), 1},
             live_case{{"-x", "--help"}, "", no("-x"), 1},
             live_case{{"--tree"}, "", no("--tree"), 1},
             live_case{{"--help=all"}, "", no("--help=all"), 1},
             live_case{{"--Version"}, "", no("--Version"), 1},
             live_case{{"t"}, "", no("t"), 1},
             live_case{{"/t"}, "", no("/t"), 1},
             live_case{{"-"}, "", no("-"), 1},
             live_case{{""}, "", no(""), 1},
             live_case{{"--", "-t"}, "", no("-t"), 1},
             live_case{{"-t", "--", "--help"}, "", no("--help"), 1},
             live_case{{"-\x1b]2;x\x07"}, "", no("-?]2;x?"), 1},
             // The newer letters are case-sensitive, and a PID operand is
             // decimal, from 1 to 4,194,303.
             live_case{{"-S"}, "", no("-S"), 1},
             live_case{{"-K"}, "", no("-K"), 1},
             live_case{{"-A"}, "", no("-A"), 1},
             live_case{{"-U", "root"}, "", no("-U"), 1},
             live_case{{"-u"}, "", no("-u"), 1},
             live_case{{"-tku"}, "", no("-tku"), 1},
             live_case{{"0"}, "", no("0"), 1},
             live_case{{"4194304"}, "", no("4194304"), 1},
             live_case{{"12345678"}, "", no("12345678"), 1},
             live_case{{"+12"}, "", no("+12"), 1},
             live_case{{"0x1f"}, "", no("0x1f"), 1},
             live_case{{"1", "12a"}, "", no("12a"), 1},
             live_case{{"-u", "root", "--help"}, live_usage, "", 0},
             live_case{{"12", "-x"}, "", no("-x"), 1},
             // A user that no machine has ends the run, before /proc.
             live_case{
                 {"-u", "no-such-user-zorvel"}, "", "zorvel: no user \"no-such-user-zorvel\"\n", 1},
             live_case{{"-uroot,no-such-user-zorvel"},
                       "",
                       "zorvel: no user \"no-such-user-zorvel\"\n",
                       1},
             live_case{{"-u", "root,"}, "", "zorvel: no user \"\"\n", 1},
             live_case{{"-u", "x\x1b[2J"}, "", "zorvel: no user \"x?[2J\"\n", 1},
             // A number too wide for a uid is a name, which no machine has,
             // never a uid cut to 32 bits: 4294967296 would be root's.
             live_case{{"-u", "4294967296"}, "", "zorvel: no user \"4294967296\"\n", 1},
             live_case{{"-u", "0,99999999999999999999"},
                       "",
                       "zorvel: no user \"99999999999999999999\"\n",
                       1},
         }) {
      run_result r = run_program(program, run_options{c.args});
      // PrintToString puts the words in quotes and escapes control bytes, so a failure message
      // shows an empty word and does not send the ESC of a test word to the terminal.
      std::string shown = program + " " + testing::PrintToString(c.args);
      EXPECT_EQ(r.out, c.out.starts_with("=") ? expected(c.out.substr(1)) : c.out) << shown;
      // Compared as it stands, since a live run prints no banner whose build date would have to be
      // removed.
      EXPECT_EQ(r.err, c.err) << shown;
      EXPECT_EQ(r.status, c.status) << shown;
    }
  }
}

// The link bears the live program's name, the one most easily confused with the replay's. A
// version text taken from the name it was started as would say "zorvel" where "zorvel-replay" is
// expected.
TEST(replay_program, names_itself_whatever_it_was_started_as) {
  replay_folder folder;
  std::string other_name = folder.path() + "/zorvel";
  ASSERT_EQ(symlink(ZORVEL_REPLAY_PROGRAM, other_name.c_str()), 0);
  // The version is asked for once without a file and once after a recording, since the replay
  // chooses its rules by what the file holds and both ways must give the same text.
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
// Named as FILE or by the variable, a file that cannot be opened, one of
// neither kind and a damaged recording are each named after the trace
// error with every control byte and format character as '?'.
TEST(replay_program, names_a_file_it_cannot_replay_with_question_marks_for_control_bytes) {
  // Every hostile name is tried with three files and two ways to name each, so six runs a name.
  // The expected line differs between the files only in its cause.
  replay_folder folder;
  std::vector<std::uint8_t> cut = small_machine();
  // The recording is of version 1, which ends with the name bytes of its last process and has no
  // checksum after them. Dropping one byte therefore damages the third of its three records, and
  // the cause names record 3.
  cut.resize(cut.size() - 1);
  // No bytes and zero bytes are different cases: std::nullopt leaves the file out, while an empty
  // vector writes a file of length 0.
  struct file_case {
    const char* what;
    std::optional<std::vector<std::uint8_t>> bytes;  // none: the file is missing
    std::string cause;
  };
  const file_case files[] = {
      {"missing", std::nullopt, no_such_file},
      {"empty", std::vector<std::uint8_t>{}, empty_file},
      {"cut short", cut,
       ": cut short: the header counts 3 processes and the file ends in record 3\n"},
  };
  for (const hostile_name& h : hostile_names()) {
    for (const file_case& f : files) {
      const std::string path = folder.path() + "/" + h.name;
      // Asks whether there is content to write, not whether it is longer than nothing, so the
      // empty file is written too.
      if (f.bytes) {
        write_file(path, *f.bytes);
      }
      for (bool by_variable : {false, true}) {
        // Filled by position: the words first, then the environment. LC_ALL overrides the other
        // locale variables, so the name is read under the locale that its row was made for,
        // whatever the tests themselves run under.
        run_options options{{"-t"}, {{"LC_ALL", h.locale}}};
        if (by_variable) {
          options.env.emplace_back("ZORVEL_REPLAY_BUFFER", h.name);
        } else {
          // The name goes before -t, so the replay meets it as the first word that could be FILE.
          options.args.insert(options.args.begin(), h.name);
        }
        // The file is given by its name alone, so the message holds just that name. With the full
        // path, the folder would come before h.shown and the comparison below would fail.
        options.working_dir = folder.path();
        run_result r = run_program(ZORVEL_REPLAY_PROGRAM, options);
        std::string how = std::string(h.what) + ", " + f.what + (by_variable ? ", variable" : "");
        // h.shown is the name as it must be printed, with '?' where h.name has a control byte or a
        // format character.
        EXPECT_EQ(r.err, trace_error + "zorvel-replay: " + h.shown + f.cause) << how;
        // Does not depend on the table of names: if an entry's shown text held a control byte by
        // mistake, the comparison above could pass, but this would not.
        EXPECT_FALSE(holds_control_byte(r.err)) << how;
        EXPECT_EQ(r.out, "") << how;
        EXPECT_EQ(r.status, 1) << how;
      }
      // Clears the name before the next file is tried under it, as the missing case needs a name
      // that leads to nothing. In that case there is no file to remove, and
      // std::filesystem::remove then returns false without throwing.
      std::filesystem::remove(path);
    }
  }
}

}  // namespace
