/*
 * Keeps a run's marker as a small text file of "key value" lines under the git directory.
 * RunMark::write creates it and returns the object that owns it, note adds lines while the run
 * goes on, and the destructor removes it. Ownership is the engaged git_dir_: once that is reset,
 * neither note nor the destructor touches the file. read_run_marker is the other side, used to
 * learn what an earlier run left.
 */
#include "common/run_marker.h"

#include <algorithm>
#include <fstream>
#include <ios>
#include <string>
#include <utility>

#include "common/text.h"
#include "platform/file.h"
#include "platform/identity.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

/// The value of the line "`key` value" in `text`; empty when none.
[[nodiscard]] std::string field(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline is still read: min turns npos into the text's end. The first
    // line with the key wins, so a repeated key does not replace the earlier value.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    // The space must follow at once, so that "stash" does not match a line that begins with
    // "stashed".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return std::string(line.substr(key.size() + 1));
    }
    start = end + 1;
  }
  return {};
}

/// Writes the marker in place, without a flush to disk: it speaks of a
/// process that a kill ends, which leaves the page cache as it was, and a
/// torn marker still names a run of ours. A cycle pays no sync for it.
[[nodiscard]] std::expected<void, std::error_code> write_marker(const fs::path& path,
                                                                std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the test, because buffered bytes may reach the file only here and a failure then
  // shows in the stream's state.
  out.close();
  if (!out) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

}  // namespace

fs::path run_marker_path(const fs::path& git_dir) {
  return git_dir / platform::path_from_utf8(kRunMarker);
}

std::optional<RunMarker> read_run_marker(const fs::path& git_dir) {
  const fs::path path = run_marker_path(git_dir);
  std::error_code error;
  const fs::file_time_type written = fs::last_write_time(path, error);
  // Only an unreadable file time means no marker. If reading the text fails below, the marker
  // still counts, with empty fields.
  if (error) return std::nullopt;
  const auto text = platform::read_file(path, 4096);
  const std::string_view body = text ? std::string_view(*text) : std::string_view();
  return RunMarker{.what = field(body, "what"),
                   .branch = field(body, "branch"),
                   .pid = field(body, "pid"),
                   .host = field(body, "host"),
                   .stash = field(body, "stash"),
                   .written = written};
}

void remove_run_marker(const fs::path& git_dir) {
  std::error_code error;
  fs::remove(run_marker_path(git_dir), error);
}

std::expected<RunMark, std::error_code> RunMark::write(const fs::path& git_dir,
                                                       std::string_view what,
                                                       std::string_view branch) {
  const fs::path path = run_marker_path(git_dir);
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return std::unexpected(error);
  const std::string text =
      concat({"what ", what, "\nbranch ", branch, "\npid ", std::to_string(platform::process_id()),
              "\nhost ", platform::host_name(), "\n"});
  if (auto written = write_marker(path, text); !written) return std::unexpected(written.error());
  return RunMark(git_dir, text);
}

void RunMark::note(std::string_view key, std::string_view value) {
  if (!git_dir_) return;
  // The whole text is kept and written again, since write_marker truncates the file.
  text_ += concat({key, " ", value, "\n"});
  (void)write_marker(run_marker_path(*git_dir_), text_);
}

RunMark::RunMark(RunMark&& other) noexcept
    : git_dir_(std::move(other.git_dir_)), text_(std::move(other.text_)) {
  // A moved-from optional stays engaged, so without this reset the source's destructor would
  // delete the marker that the new object owns.
  other.git_dir_.reset();
}

RunMark::~RunMark() {
  if (git_dir_) remove_run_marker(*git_dir_);
}

}  // namespace qel
