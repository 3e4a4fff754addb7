// The JSON document of --json: the rows the listing would show, in its
// order, then with -t the lines of each tree the text would draw, then,
// from the replay of a recording that says where and when it was taken,
// the recording's origin. It is laid out as util-linux's -J lays out its
// own (lsblk -J): three spaces a level, one key a line, the objects of an
// array joined by "},{"; an empty array is "[]". docs/json.md gives the
// schema.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "platform/streams.h"
#include "report/json_text.h"
#include "report/options.h"
#include "report/report.h"
#include "snapshot/origin.h"
#include "snapshot/proc_table.h"

namespace {

constexpr std::uint64_t nanoseconds_a_second = 1'000'000'000;

// The document is put together here and written in pieces of about this
// size, so that a large table costs few writes and little memory.
constexpr std::size_t piece_size = 1 << 16;

struct document {
  std::string text;
};

void write_out(document& out) {
  stream_write(standard_output, out.text.data(), out.text.size());
  out.text.clear();
}

void write_if_full(document& out) {
  if (out.text.size() >= piece_size) {
    write_out(out);
  }
}

// `level` levels of three spaces.
void indent(document& out, int level) {
  out.text.append(static_cast<std::size_t>(level) * 3, ' ');
}

// A line's start up to its value: its indent and the key, quoted.
void key(document& out, int level, std::string_view name) {
  indent(out, level);
  out.text += '"';
  out.text += name;
  out.text += "\": ";
}

template <typename Number>
void number(document& out, Number value) {
  char digits[24];
  std::to_chars_result result = std::to_chars(digits, digits + sizeof digits, value);
  out.text.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

// The value ends its line, after a comma unless it is its object's last.
void line_end(document& out, bool last) {
  out.text += last ? "\n" : ",\n";
}

template <typename Number>
void number_line(document& out, int level, std::string_view name, Number value, bool last = false) {
  key(out, level, name);
  number(out, value);
  line_end(out, last);
}

void string_line(document& out, int level, std::string_view name, std::string_view bytes,
                 bool last = false) {
  key(out, level, name);
  append_json_string(out.text, bytes);
  line_end(out, last);
}

void boolean_line(document& out, int level, std::string_view name, bool value, bool last = false) {
  key(out, level, name);
  out.text += value ? "true" : "false";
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
  if (seconds > (largest - clock.boot_time) / nanoseconds_a_second) {
    return largest;
  }
  std::uint64_t since_boot =
      seconds * nanoseconds_a_second + rest * nanoseconds_a_second / clock.ticks_per_second;
  return since_boot > largest - clock.boot_time ? largest : clock.boot_time + since_boot;
}

void threads_object(document& out, int level, const proc_entry& entry) {
  key(out, level, "threads");
  out.text += "{\n";
  number_line(out, level + 1, "run", entry.run_count);
  number_line(out, level + 1, "ready", entry.ready_count);
  number_line(out, level + 1, "block", entry.block_count);
  number_line(out, level + 1, "other", entry.other_count, true);
  indent(out, level);
  out.text += "},\n";
}

// The command line split at its NULs, those that end it dropped, as -a
// joins it: of a line that was cut, the last string is what was kept of
// its last argument. An empty command line is an empty array.
void arguments_array(document& out, int level, const proc_entry& entry) {
  std::string_view line(entry.arguments != nullptr ? entry.arguments : "",
                        entry.arguments != nullptr ? entry.arguments_length : 0);
  while (!line.empty() && line.back() == '\0') {
    line.remove_suffix(1);
  }
  key(out, level, "arguments");
  if (line.empty()) {
    out.text += "[],\n";
    return;
  }
  out.text += "[\n";
  for (;;) {
    std::size_t end = line.find('\0');
    indent(out, level + 1);
    append_json_string(out.text, line.substr(0, end));
    if (end == std::string_view::npos) {
      break;
    }
    out.text += ",\n";
    line.remove_prefix(end + 1);
  }
  out.text += '\n';
  indent(out, level);
  out.text += "],\n";
}

// One process's object, its keys in the schema's order; the last one
// closes it without a comma.
void process_object(document& out, const proc_entry& entry) {
  constexpr int level = 3;
  number_line(out, level, "pid", entry.pid);
  number_line(out, level, "ppid", entry.ppid);
  number_line(out, level, "session", entry.mod_no);
  string_line(out, level, "name",
              bytes_or_copy(entry.name_bytes, entry.name_bytes_length, entry.name));
  number_line(out, level, "children", entry.children);
  threads_object(out, level, entry);
  if (snapshot_start_clock.known) {
    number_line(out, level, "uid", entry.euid);
    number_line(out, level, "start_time", entry.start_time);
    string_line(out, level, "started",
                utc_moment(started_at(snapshot_start_clock, entry.start_time)));
    boolean_line(out, level, "kernel_thread", entry.kernel_thread);
  }
  if (show_paths) {
    string_line(out, level, "path",
                bytes_or_copy(entry.path_bytes, entry.path_bytes_length, entry.path));
  }
  if (show_arguments) {
    arguments_array(out, level, entry);
    boolean_line(out, level, "arguments_cut", entry.arguments_cut);
  }
  // Every object's last key ends with ",\n": the comma goes.
  out.text.erase(out.text.size() - 2, 1);
}

bool shows_row(const proc_entry& entry) {
  return !entry.hidden && entry.pid != 0;
}

// Opens an array's element: the first after "[", the others after the
// one before it, as "},{".
void open_element(document& out, int level, bool& first) {
  if (first) {
    out.text += "[\n";
    indent(out, level);
    out.text += "{\n";
    first = false;
  } else {
    indent(out, level);
    out.text += "},{\n";
  }
}

// Closes an array after its last element, or writes "[]" for none.
void close_array(document& out, int level, bool empty, bool last) {
  if (empty) {
    out.text += "[]";
  } else {
    indent(out, level + 1);
    out.text += "}\n";
    indent(out, level);
    out.text += "]";
  }
  line_end(out, last);
}

void processes_array(document& out, bool last) {
  key(out, 1, "processes");
  bool first = true;
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    if (!shows_row(entry)) {
      continue;
    }
    open_element(out, 2, first);
    process_object(out, entry);
    write_if_full(out);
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
  number_line(out, 3, "root", pid);
  key(out, 3, "lines");
  writer.first_line = true;
}

void tree_line(void* context, const proc_entry& entry, int depth) {
  auto& writer = *static_cast<trees_writer*>(context);
  document& out = *writer.out;
  open_element(out, 4, writer.first_line);
  number_line(out, 5, "pid", entry.pid);
  number_line(out, 5, "depth", depth, true);
  write_if_full(out);
}

void trees_array(document& out, bool last) {
  key(out, 1, "trees");
  trees_writer writer{.out = &out};
  visit_process_trees(tree_visitor{.root = tree_root, .line = tree_line, .context = &writer});
  if (!writer.first_tree) {
    close_lines(writer);
  }
  close_array(out, 1, writer.first_tree, last);
}

std::uint64_t threads_in_table() {
  std::uint64_t threads = 0;
  for (std::int32_t i = 0; i < proc_table.count; ++i) {
    const proc_entry& entry = *proc_table.entries[i];
    for (std::int32_t tally :
         {entry.ready_count, entry.block_count, entry.run_count, entry.other_count}) {
      threads += static_cast<std::uint64_t>(tally);
    }
  }
  return threads;
}

// What --about says of the recording, under keys of its own: the counts
// are the whole recording's, whatever the selection shows.
void recording_object(document& out) {
  const recording_origin& origin = replayed_origin;
  key(out, 1, "recording");
  out.text += "{\n";
  string_line(out, 2, "host", origin.host);
  string_line(out, 2, "kernel", origin.kernel_release + " " + origin.kernel_version);
  string_line(out, 2, "machine", origin.machine);
  string_line(out, 2, "boot_id", origin.boot_id);
  number_line(out, 2, "pid_namespace", origin.pid_namespace);
  string_line(out, 2, "start", utc_moment(origin.scan_start));
  string_line(out, 2, "end", utc_moment(origin.scan_end));
  number_line(out, 2, "processes", proc_table.count);
  number_line(out, 2, "threads", threads_in_table());
  string_line(out, 2, "recorder", origin.recorder_version, true);
  indent(out, 1);
  out.text += "}\n";
}

}  // namespace

void print_json() {
  document out;
  out.text.reserve(2 * piece_size);
  bool with_recording = replayed_origin.major_version >= 2;
  out.text += "{\n";
  processes_array(out, !draw_tree && !with_recording);
  if (draw_tree) {
    trees_array(out, !with_recording);
  }
  if (with_recording) {
    recording_object(out);
  }
  out.text += "}\n";
  write_out(out);
}
