// The JSON document of --json: the rows the listing would show, in its
// order, then with -t the lines of each tree the text would draw, then,
// from the replay of a recording that says where and when it was taken,
// the recording's origin. It is laid out as util-linux's -J lays out its
// own (lsblk -J): three spaces a level, one key a line, the objects of an
// array joined by "},{"; an empty array is "[]". docs/json.md gives the
// schema.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/streams.h"
#include "report/json_text.h"
#include "report/options.h"
#include "report/report.h"
#include "snapshot/origin.h"
#include "snapshot/proc_table.h"

namespace {

constexpr std::uint64_t nanoseconds_a_second = 1'000'000'000;

// The document is put together in a buffer of this size and written
// whenever it is full, so that a large table costs few writes and little
// memory. Each piece is put in one copy after one look at the room left,
// and the longest piece of the program's own, a key's line, fits whole.
constexpr std::size_t buffer_size = 1 << 16;

struct document {
  std::vector<char> buffer = std::vector<char>(buffer_size);
  std::size_t used = 0;
  std::string string;  // a JSON string too long for the buffer
};

void write_out(document& out) {
  stream_write(standard_output, out.buffer.data(), out.used);
  out.used = 0;
}

// Makes room for `length` bytes; a piece longer than the buffer is written
// on its own, and the caller puts nothing of it.
bool room_for(document& out, std::size_t length) {
  if (buffer_size - out.used >= length) {
    return true;
  }
  write_out(out);
  return length <= buffer_size;
}

void put(document& out, std::string_view bytes) {
  if (room_for(out, bytes.size())) {
    std::memcpy(out.buffer.data() + out.used, bytes.data(), bytes.size());
    out.used += bytes.size();
  } else {
    stream_write(standard_output, bytes.data(), bytes.size());
  }
}

void put(document& out, char c) {
  (void)room_for(out, 1);
  out.buffer[out.used++] = c;
}

// Outside text as one JSON string (report/json_text.h), written straight
// into the buffer where the most it can take fits there, as every name
// and path does; only a longer string is put together apart first.
void put_string(document& out, std::string_view bytes) {
  std::size_t room = json_string_room(bytes.size());
  if (room <= buffer_size) {
    (void)room_for(out, room);
    char* at = out.buffer.data() + out.used;
    out.used += static_cast<std::size_t>(write_json_string(at, bytes) - at);
    return;
  }
  out.string.clear();
  append_json_string(out.string, bytes);
  put(out, out.string);
}

// `level` levels of three spaces. All the blanks are copied, a copy of a
// size known when the program is compiled, and only the level's kept.
constexpr std::string_view blanks = "                              ";
void indent(document& out, int level) {
  (void)room_for(out, blanks.size());
  std::memcpy(out.buffer.data() + out.used, blanks.data(), blanks.size());
  out.used += static_cast<std::size_t>(level) * 3;
}

// A line's start up to its value: its indent and the key, quoted. Each
// is put together once, when the program is compiled, and copied whole.
struct key_line {
  char text[48];
  std::size_t size;
};

consteval key_line key_at(int level, std::string_view name) {
  key_line line{};
  std::size_t at = 0;
  for (int k = 0; k < 3 * level; ++k) {
    line.text[at++] = ' ';
  }
  line.text[at++] = '"';
  for (char c : name) {
    line.text[at++] = c;
  }
  for (char c : std::string_view("\": ")) {
    line.text[at++] = c;
  }
  line.size = at;
  return line;
}

void key(document& out, const key_line& line) {
  (void)room_for(out, sizeof line.text);
  std::memcpy(out.buffer.data() + out.used, line.text, sizeof line.text);
  out.used += line.size;
}

template <typename Number>
void number(document& out, Number value) {
  constexpr std::size_t most_digits = 24;
  (void)room_for(out, most_digits);
  char* at = out.buffer.data() + out.used;
  out.used += static_cast<std::size_t>(std::to_chars(at, at + most_digits, value).ptr - at);
}

// The value ends its line, after a comma unless it is its object's last.
// Both bytes are written either way, so that the line's end costs no call
// to copy a length known only here; the last's newline then stands where
// its comma would.
void line_end(document& out, bool last) {
  (void)room_for(out, 2);
  char* at = out.buffer.data() + out.used;
  at[0] = last ? '\n' : ',';
  at[1] = '\n';
  out.used += last ? 1 : 2;
}

template <typename Number>
void number_line(document& out, const key_line& name, Number value, bool last = false) {
  key(out, name);
  number(out, value);
  line_end(out, last);
}

void string_line(document& out, const key_line& name, std::string_view bytes, bool last = false) {
  key(out, name);
  put_string(out, bytes);
  line_end(out, last);
}

void boolean_line(document& out, const key_line& name, bool value, bool last = false) {
  key(out, name);
  put(out, value ? "true" : "false");
  line_end(out, last);
}

// A name as the process was named: its bytes where the snapshot kept them
// (snapshot/wanted_details.h), its printable copy otherwise.
std::string_view bytes_or_copy(const char* bytes, std::uint32_t length, const char* copy) {
  return bytes != nullptr ? std::string_view(bytes, length) : std::string_view(copy);
}

// The moment a process started: `ticks` after the boot, saturated at the
// largest moment; at the boot itself where the source gives no tick.
std::uint64_t started_at(const start_clock& clock, std::uint64_t ticks) {
  if (clock.ticks_per_second == 0) {
    return clock.boot_time;
  }
  std::uint64_t seconds = ticks / clock.ticks_per_second;
  std::uint64_t rest = ticks % clock.ticks_per_second;
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t room = largest - clock.boot_time;
  if (seconds > room / nanoseconds_a_second) {
    return largest;
  }
  // The whole seconds fit; their fraction may not, and the sum of both
  // would wrap past the largest moment to one near the epoch.
  std::uint64_t whole = seconds * nanoseconds_a_second;
  std::uint64_t fraction = rest * nanoseconds_a_second / clock.ticks_per_second;
  return fraction > room - whole ? largest : clock.boot_time + whole + fraction;
}

// The midnights that utc_moment wrote, by day: a moment's calendar costs
// more than the rest of its process's object, and the processes of a
// machine started on few days. A day's text that ends in "T00:00:00.000Z"
// takes any moment of that day, its time of day written here; any other
// text is utc_moment's own answer.
struct day_text {
  std::uint64_t day = std::numeric_limits<std::uint64_t>::max();
  std::string text;
};

constexpr std::size_t remembered_days = 256;
constexpr std::uint64_t seconds_a_day = 86400;
constexpr std::string_view midnight = "T00:00:00.000Z";

void two_digits(char* at, unsigned value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

void started_string(document& out, std::uint64_t nanoseconds, std::vector<day_text>& remembered) {
  std::uint64_t seconds = nanoseconds / nanoseconds_a_second;
  std::uint64_t day = seconds / seconds_a_day;
  day_text& slot = remembered[day % remembered_days];
  if (slot.day != day) {
    slot.day = day;
    slot.text = utc_moment(day * seconds_a_day * nanoseconds_a_second);
  }
  std::string_view text = slot.text;
  if (text.size() < midnight.size() || text.substr(text.size() - midnight.size()) != midnight) {
    put_string(out, utc_moment(nanoseconds));
    return;
  }
  auto in_day = static_cast<unsigned>(seconds % seconds_a_day);
  auto milliseconds =
      static_cast<unsigned>(nanoseconds % nanoseconds_a_second / (nanoseconds_a_second / 1000));
  char time[] = "00:00:00.000Z\"";
  two_digits(time, in_day / 3600);
  two_digits(time + 3, in_day / 60 % 60);
  two_digits(time + 6, in_day % 60);
  time[9] = static_cast<char>('0' + milliseconds / 100);
  two_digits(time + 10, milliseconds % 100);
  put(out, '"');
  put(out, text.substr(0, text.size() - midnight.size() + 1));
  put(out, std::string_view(time, sizeof time - 1));
}

// The keys of a process's object, at its level, in the schema's order.
constexpr int process_level = 3;
constexpr key_line pid_key = key_at(process_level, "pid");
constexpr key_line ppid_key = key_at(process_level, "ppid");
constexpr key_line session_key = key_at(process_level, "session");
constexpr key_line name_key = key_at(process_level, "name");
constexpr key_line children_key = key_at(process_level, "children");
constexpr key_line threads_key = key_at(process_level, "threads");
constexpr key_line run_key = key_at(process_level + 1, "run");
constexpr key_line ready_key = key_at(process_level + 1, "ready");
constexpr key_line block_key = key_at(process_level + 1, "block");
constexpr key_line other_key = key_at(process_level + 1, "other");
constexpr key_line uid_key = key_at(process_level, "uid");
constexpr key_line start_time_key = key_at(process_level, "start_time");
constexpr key_line started_key = key_at(process_level, "started");
constexpr key_line kernel_thread_key = key_at(process_level, "kernel_thread");
constexpr key_line path_key = key_at(process_level, "path");
constexpr key_line arguments_key = key_at(process_level, "arguments");
constexpr key_line arguments_cut_key = key_at(process_level, "arguments_cut");

void threads_object(document& out, const proc_entry& entry) {
  key(out, threads_key);
  put(out, "{\n");
  number_line(out, run_key, entry.run_count);
  number_line(out, ready_key, entry.ready_count);
  number_line(out, block_key, entry.block_count);
  number_line(out, other_key, entry.other_count, true);
  indent(out, process_level);
  put(out, "},\n");
}

// The command line split at its NULs, those that end it dropped, as -a
// joins it: of a line that was cut, the last string is what was kept of
// its last argument. An empty command line is an empty array.
void arguments_array(document& out, const proc_entry& entry) {
  std::string_view line(entry.arguments != nullptr ? entry.arguments : "",
                        entry.arguments != nullptr ? entry.arguments_length : 0);
  while (!line.empty() && line.back() == '\0') {
    line.remove_suffix(1);
  }
  key(out, arguments_key);
  if (line.empty()) {
    put(out, "[],\n");
    return;
  }
  put(out, "[\n");
  for (;;) {
    std::size_t end = line.find('\0');
    indent(out, process_level + 1);
    put_string(out, line.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    put(out, ",\n");
    line.remove_prefix(end + 1);
  }
  put(out, '\n');
  indent(out, process_level);
  put(out, "],\n");
}

// One process's object, its keys in the schema's order; the last one
// closes it without a comma.
void process_object(document& out, const proc_entry& entry, std::vector<day_text>& remembered) {
  number_line(out, pid_key, entry.pid);
  number_line(out, ppid_key, entry.ppid);
  number_line(out, session_key, entry.mod_no);
  string_line(out, name_key, bytes_or_copy(entry.name_bytes, entry.name_bytes_length, entry.name));
  number_line(out, children_key, entry.children);
  threads_object(out, entry);
  if (snapshot_start_clock.known) {
    number_line(out, uid_key, entry.euid);
    number_line(out, start_time_key, entry.start_time);
    key(out, started_key);
    started_string(out, started_at(snapshot_start_clock, entry.start_time), remembered);
    line_end(out, false);
    boolean_line(out, kernel_thread_key, entry.kernel_thread);
  }
  if (show_paths) {
    string_line(out, path_key,
                bytes_or_copy(entry.path_bytes, entry.path_bytes_length, entry.path));
  }
  if (show_arguments) {
    arguments_array(out, entry);
    boolean_line(out, arguments_cut_key, entry.arguments_cut);
  }
  // Every object's last key ends with ",\n": the comma goes. The line end
  // was put after it, in the buffer still.
  out.buffer[out.used - 2] = '\n';
  --out.used;
}

bool shows_row(const proc_entry& entry) {
  return !entry.hidden && entry.pid != 0;
}

// Opens an array's element: the first after "[", the others after the
// one before it, as "},{".
void open_element(document& out, int level, bool& first) {
  if (first) {
    put(out, "[\n");
    indent(out, level);
    put(out, "{\n");
    first = false;
  } else {
    indent(out, level);
    put(out, "},{\n");
  }
}

// Closes an array after its last element, or writes "[]" for none.
void close_array(document& out, int level, bool empty, bool last) {
  if (empty) {
    put(out, "[]");
  } else {
    indent(out, level + 1);
    put(out, "}\n");
    indent(out, level);
    put(out, "]");
  }
  line_end(out, last);
}

// In the listing's order the entries lie scattered in memory, and their
// names apart from them: asking ahead for an entry, and a little later for
// its names, lets them arrive while earlier objects are written, as the
// listing's rows do.
constexpr std::int32_t entries_fetched_ahead = 16;
constexpr std::int32_t names_fetched_ahead = 8;
constexpr std::size_t cache_line = 64;

void fetch_ahead(std::int32_t i) {
  if (i + entries_fetched_ahead < proc_table.count) {
    const char* entry =
        reinterpret_cast<const char*>(proc_table.entries[i + entries_fetched_ahead]);
    __builtin_prefetch(entry);
    __builtin_prefetch(entry + cache_line);  // an entry spans two lines
  }
  if (i + names_fetched_ahead < proc_table.count) {
    const proc_entry& later = *proc_table.entries[i + names_fetched_ahead];
    __builtin_prefetch(later.name_bytes != nullptr ? later.name_bytes : later.name);
  }
}

constexpr key_line processes_key = key_at(1, "processes");
constexpr key_line trees_key = key_at(1, "trees");
constexpr key_line recording_key = key_at(1, "recording");

void processes_array(document& out, bool last) {
  key(out, processes_key);
  std::vector<day_text> remembered(snapshot_start_clock.known ? remembered_days : 0);
  bool first = true;
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    fetch_ahead(i);
    const proc_entry& entry = *proc_table.entries[i];
    if (!shows_row(entry)) {
      continue;
    }
    open_element(out, 2, first);
    process_object(out, entry, remembered);
  }
  close_array(out, 1, first, last);
}

// The trees' walk, which the tree's own code does: each root opens an
// element of "trees", each line one of its "lines".
struct trees_writer {
  document* out;
  bool first_tree = true;
  bool first_line = true;
};

constexpr key_line root_key = key_at(3, "root");
constexpr key_line lines_key = key_at(3, "lines");
constexpr key_line line_pid_key = key_at(5, "pid");
constexpr key_line depth_key = key_at(5, "depth");

void close_lines(trees_writer& writer) {
  close_array(*writer.out, 3, writer.first_line, true);
}

void tree_root(void* context, std::uint32_t pid) {
  auto& writer = *static_cast<trees_writer*>(context);
  document& out = *writer.out;
  if (!writer.first_tree) {
    close_lines(writer);
  }
  open_element(out, 2, writer.first_tree);
  number_line(out, root_key, pid);
  key(out, lines_key);
  writer.first_line = true;
}

void tree_line(void* context, const proc_entry& entry, int depth) {
  auto& writer = *static_cast<trees_writer*>(context);
  document& out = *writer.out;
  open_element(out, 4, writer.first_line);
  number_line(out, line_pid_key, entry.pid);
  number_line(out, depth_key, depth, true);
}

void trees_array(document& out, bool last) {
  key(out, trees_key);
  trees_writer writer{.out = &out};
  visit_process_trees(tree_visitor{.root = tree_root, .line = tree_line, .context = &writer});
  if (!writer.first_tree) {
    close_lines(writer);
  }
  close_array(out, 1, writer.first_tree, last);
}

// What --about says of the recording, under keys of its own: the counts
// are the whole recording's, whatever the selection shows.
void recording_object(document& out) {
  const recording_origin& origin = replayed_origin;
  key(out, recording_key);
  put(out, "{\n");
  string_line(out, key_at(2, "host"), origin.host);
  string_line(out, key_at(2, "kernel"), origin.kernel_release + " " + origin.kernel_version);
  string_line(out, key_at(2, "machine"), origin.machine);
  string_line(out, key_at(2, "boot_id"), origin.boot_id);
  number_line(out, key_at(2, "pid_namespace"), origin.pid_namespace);
  string_line(out, key_at(2, "start"), utc_moment(origin.scan_start));
  string_line(out, key_at(2, "end"), utc_moment(origin.scan_end));
  number_line(out, key_at(2, "processes"), proc_table.count);
  number_line(out, key_at(2, "threads"), proc_table_threads());
  string_line(out, key_at(2, "recorder"), origin.recorder_version, true);
  indent(out, 1);
  put(out, "}\n");
}

}  // namespace

void print_json() {
  document out;
  bool with_recording = replayed_origin.major_version >= 2;
  put(out, "{\n");
  processes_array(out, !draw_tree && !with_recording);
  if (draw_tree) {
    trees_array(out, !with_recording);
  }
  if (with_recording) {
    recording_object(out);
  }
  put(out, "}\n");
  write_out(out);
}
