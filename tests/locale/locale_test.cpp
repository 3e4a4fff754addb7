// Names in the locale's own characters, in locales whose conversion glibc
// loads as a module (which the sandbox would refuse once it is in place),
// and the format and ignorable characters that become '?' in every
// locale. The locales are generated with localedef into a folder of the
// test's own, used through LOCPATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "program_runner.h"
#include "skips.h"

using namespace test_support;
namespace fs = std::filesystem;

namespace {

const char localedef[] = "/usr/bin/localedef";
const char unshare[] = "/usr/bin/unshare";
const environment plain_path = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};

// The locales the tests use: the source, the character set, the name.
struct generated_locale {
  const char* source;
  const char* charset;
  const char* name;
};
const generated_locale locales[] = {{"fr_FR", "ISO-8859-1", "fr_FR.ISO-8859-1"},
                                    {"ru_RU", "KOI8-R", "ru_RU.KOI8-R"},
                                    {"ja_JP", "EUC-JP", "ja_JP.EUC-JP"}};

// One process of a fake /proc: its exe link is /opt/ and `raw`; its row
// shows `name` in `columns` display columns, and its -p line `path`.
struct name_case {
  std::string raw;
  std::string name;
  int columns;
  std::string path;
};

std::string utf8(char32_t code) {
  std::string s;
  if (code < 0x80) {
    s += static_cast<char>(code);
  } else if (code < 0x800) {
    s += static_cast<char>(0xC0 | (code >> 6));
    s += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    s += static_cast<char>(0xE0 | (code >> 12));
    s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (code >> 18));
    s += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (code & 0x3F));
  }
  return s;
}

// "a", the character, "b". (Appended, not concatenated from a literal,
// which GCC 12 falsely reports under -Wrestrict in an optimised build.)
std::string between_a_and_b(char32_t code) {
  std::string s = "a";
  s += utf8(code);
  s += 'b';
  return s;
}

// A name that shows as it is.
name_case as_is(const std::string& raw, int columns) {
  return {raw, raw, columns, raw};
}

class names_in_locales : public ::testing::Test {
 protected:
  // The generated locales, for the whole suite.
  static std::optional<temp_folder> locales_folder;
  static fs::path locale_dir;
  temp_folder folder{"proc"};
  fs::path root = folder.path();

  static void SetUpTestSuite() { locale_dir = locales_folder.emplace("locales").path(); }
  static void TearDownTestSuite() {
    locales_folder.reset();
    locale_dir.clear();
  }

  // Generates `name`, one of `locales`, unless it is there already; C.UTF-8
  // is glibc's own.
  static void generate(const std::string& name) {
    ASSERT_FALSE(locale_dir.empty());
    for (const generated_locale& l : locales) {
      fs::path target = locale_dir / l.name;
      if (l.name != name || fs::exists(target / "LC_CTYPE")) {
        continue;
      }
      run_result r = run_program(
          localedef, run_options{{"-i", l.source, "-f", l.charset, target.string()}, plain_path});
      ASSERT_TRUE(fs::exists(target / "LC_CTYPE"))
          << "localedef cannot make " << name << " (Debian: apt-get install locales): status "
          << r.status << ", " << r.err;
    }
  }

  void SetUp() override {
    add(1, 0, "init", "/sbin/init");
    fs::create_symlink("1", root / "self");
  }

  void add(long pid, long ppid, const std::string& command, const std::string& exe) {
    fs::path dir = root / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "stat", std::ios::binary)
        << pid << " (" << command << ") S " << ppid << ' ' << pid << ' ' << pid
        << " 0 -1 0 10 0 0 0 5 3 0 0 20 0 1 0 4242 1000 200\n";
    fs::create_symlink(exe, dir / "exe");
  }

  // Lists a fake /proc holding one child of process 1 for each case, with
  // -n -p, in `locale`, and checks each row's name field and path line
  // byte for byte.
  void expect_shown(const std::vector<name_case>& cases, const std::string& locale) {
    ASSERT_NO_FATAL_FAILURE(generate(locale));
    long pid = 0x10;
    for (const name_case& c : cases) {
      // The kernel's command name is the file's name cut to 15 bytes.
      add(pid++, 1, c.raw.substr(0, 15), "/opt/" + c.raw);
    }
    run_result r =
        run_program(ZORVEL_FAKE_PROC_PROGRAM, run_options{{"-n", "-p"},
                                                          {{"ZORVEL_TEST_PROC_ROOT", root.string()},
                                                           {"LOCPATH", locale_dir.string()},
                                                           {"LC_ALL", locale}}});
    ASSERT_EQ(r.status, 0) << r.err;
    pid = 0x10;
    for (const name_case& c : cases) {
      char start[64];
      std::snprintf(start, sizeof start, "\n%4ld     1  %4ld  ", pid, pid);
      ++pid;
      std::size_t row = r.out.find(start);
      ASSERT_NE(row, std::string::npos) << start + 1 << r.out;
      std::string field = c.name + std::string(static_cast<std::size_t>(25 - c.columns), ' ');
      std::string line = r.out.substr(row + 1, r.out.find('\n', row + 1) - row);
      EXPECT_EQ(line.substr(18, field.size() + 2), field + "  ") << locale << ": " << line;
      std::size_t path_line = row + 1 + line.size();
      EXPECT_EQ(r.out.substr(path_line, 18 + 5 + c.path.size() + 1),
                std::string(18, ' ') + "/opt/" + c.path + "\n")
          << locale << ": " << line;
    }
  }
};

std::optional<temp_folder> names_in_locales::locales_folder;
fs::path names_in_locales::locale_dir;

// In ISO-8859-1 every byte of 0xA0 and above is a letter or a sign, but
// the soft hyphen (0xAD) is a format character; 0x80 to 0x9F are the C1
// controls.
TEST_F(names_in_locales, iso_8859_1_shows_its_letters_and_hides_controls_and_the_soft_hyphen) {
  expect_shown({as_is("lat\xe9in", 6),
                as_is("\xe0\xe9\xee\xf5\xfc\xff\xa0\xa9\xb5", 9),
                {"soft\xadhyphen\x9b"
                 "2J",
                 "soft?hyphen?2J", 14, "soft?hyphen?2J"}},
               "fr_FR.ISO-8859-1");
}

// KOI8-R has no C1 controls: 0x80 to 0xBF are box characters and signs.
TEST_F(names_in_locales, koi8_r_shows_cyrillic_and_its_signs) {
  std::string program = "\xd0\xd2\xcf\xc7\xd2\xc1\xcd\xcd\xc1";  // "программа"
  expect_shown({as_is(program, 9),
                as_is("\x80\x9b\x9a\xbf\xff", 5),
                {std::string(26, '\xc1'), std::string(25, '\xc1'), 25, std::string(26, '\xc1')}},
               "ru_RU.KOI8-R");
}

// EUC-JP: two-byte kanji two columns wide, SS2 half-width katakana one
// column, and bytes that start no character or end too early.
TEST_F(names_in_locales, euc_jp_counts_columns_and_never_splits_a_character) {
  std::string nihongo = "\xc6\xfc\xcb\xdc\xb8\xec";  // "日本語"
  std::string thirteen;
  for (int i = 0; i < 13; ++i) {
    thirteen += "\xc6\xfc";
  }
  expect_shown({as_is(nihongo + "\x8e\xb1", 7),
                {thirteen, thirteen.substr(0, 24), 24, thirteen},
                {"a\xff\xc6"
                 "b\xa4",
                 "a??b?", 5, "a??b?"}},
               "ja_JP.EUC-JP");
}

// Format characters and default ignorable code points become '?' in a
// name and in a path; the characters around them stay.
TEST_F(names_in_locales, format_and_ignorable_characters_show_as_question_marks_in_utf8) {
  const char32_t hidden[] = {0x00AD,  0x034F,  0x0600,  0x061C,  0x06DD,  0x070F,  0x0890,  0x08E2,
                             0x115F,  0x1160,  0x17B4,  0x180B,  0x180E,  0x180F,  0x200B,  0x200C,
                             0x200D,  0x200E,  0x200F,  0x202A,  0x202D,  0x202E,  0x2060,  0x2064,
                             0x2065,  0x2066,  0x2069,  0x206F,  0x3164,  0xFE00,  0xFE0F,  0xFEFF,
                             0xFFA0,  0xFFF0,  0xFFF9,  0xFFFB,  0x110BD, 0x110CD, 0x13430, 0x1343F,
                             0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A, 0xE0000, 0xE0001, 0xE0020, 0xE007F,
                             0xE0100, 0xE01EF, 0xE0FFF};
  std::vector<name_case> cases;
  for (char32_t code : hidden) {
    cases.push_back({between_a_and_b(code), "a?b", 3, "a?b"});
  }
  // Their neighbours, which are shown.
  for (auto [code, columns] : std::vector<std::pair<char32_t, int>>{{0x00AC, 1},
                                                                    {0x00AE, 1},
                                                                    {0x200A, 1},
                                                                    {0x2010, 1},
                                                                    {0x2030, 1},
                                                                    {0x2070, 1},
                                                                    {0x3163, 2},
                                                                    {0xFFFC, 1},
                                                                    {0x1F600, 2}}) {
    cases.push_back(as_is(between_a_and_b(code), 2 + columns));
  }
  // A right-to-left override would show this as "rloexe.jpg".
  cases.push_back({"rlo\u202egpj.exe", "rlo?gpj.exe", 11, "rlo?gpj.exe"});
  cases.push_back({"\ufeff\u2066\u200b" + std::string(23, 'z') + "\u2069",
                   "???" + std::string(22, 'z'), 25, "???" + std::string(23, 'z') + "?"});
  expect_shown(cases, "C.UTF-8");
}

// The live program and the replay of a recording, in pid and mount
// namespaces of their own: a process whose program file is named in
// ISO-8859-1 shows with its letters.
TEST_F(names_in_locales, live_and_replayed_iso_8859_1_names_show_with_their_letters) {
  run_result probe =
      run_program(unshare, run_options{{"--pid", "--fork", "--mount-proc", "true"}, plain_path});
  if (probe.status != 0) {
    ZORVEL_SKIP_WITHOUT("unshare is refused here: " << probe.err);
  }
  ASSERT_NO_FATAL_FAILURE(generate("fr_FR.ISO-8859-1"));
  fs::path dir = root / "ns";
  fs::create_directory(dir);
  std::string name = "d\xe9j\xe0-vu\xad";
  fs::copy_file("/bin/sleep", dir / name);
  // The copy of sleep is the namespace's process 2; zorvel lists it once
  // its exec has named it.
  std::string script = "export LOCPATH=" + locale_dir.string() + " LC_ALL=fr_FR.ISO-8859-1; cd " +
                       dir.string() + " || exit 1; ./'" + name +
                       "' 60 & for i in $(seq 6000); do read -r c < /proc/2/comm;"
                       " [ \"$c\" != bash ] && break; sleep 0.01; done; " +
                       ZORVEL_LIVE_PROGRAM + " -n -p > live && " + ZORVEL_SNAPSHOT_PROGRAM +
                       " rec.snap; status=$?; kill $!; exit $status";
  run_result r = run_program(
      unshare,
      run_options{{"--pid", "--fork", "--mount-proc", "/bin/bash", "-c", script}, plain_path});
  ASSERT_EQ(r.status, 0) << r.err;
  run_result replayed = run_program(
      ZORVEL_REPLAY_PROGRAM, run_options{{"-n", "-p"},
                                         {{"ZORVEL_REPLAY_BUFFER", (dir / "rec.snap").string()},
                                          {"LOCPATH", locale_dir.string()},
                                          {"LC_ALL", "fr_FR.ISO-8859-1"}}});
  ASSERT_EQ(replayed.status, 0) << replayed.err;
  const std::string shown = "d\xe9j\xe0-vu?";
  std::string field = shown + std::string(25 - shown.size(), ' ');
  for (const std::string& out : {read_file((dir / "live").string()), replayed.out}) {
    std::size_t row = out.find("\n   2     1  ");
    ASSERT_NE(row, std::string::npos) << out;
    EXPECT_EQ(out.substr(row + 1 + 18, field.size() + 2), field + "  ") << out;
    EXPECT_NE(out.find("\n" + std::string(18, ' ') + dir.string() + "/" + shown + "\n"),
              std::string::npos)
        << out;
  }
}

}  // namespace
