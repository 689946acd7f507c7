#include "common/tree_update.h"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "platform/file.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
// Larger files than this are not read back to tell a partial write from an
// edit: they are kept as they are.
constexpr std::size_t kCompareLimit = std::size_t{256} * 1024 * 1024;

using Fail = std::unexpected<TreeUpdateFailed>;

[[nodiscard]] std::expected<std::string, TreeUpdateFailed> checked(
    TreeGit& git, std::vector<std::string> args, std::optional<std::string_view> input,
    std::string_view what) {
  auto out = git.run_output(args, input, git.limits().command);
  if (!out)
    return Fail(TreeUpdateFailed{.error = std::move(out.error()), .what = std::string(what)});
  if (out->exit_code != 0) {
    return Fail(
        TreeUpdateFailed{.error = Nonzero{std::move(out->stderr_text)}, .what = std::string(what)});
  }
  return std::move(out->stdout_bytes);
}

}  // namespace

fs::path tree_update_marker(const fs::path& git_dir) {
  return git_dir / platform::path_from_utf8(kTreeUpdateMarker);
}

std::optional<TreeMove> read_tree_marker(const fs::path& marker) {
  auto text = platform::read_file(marker, 4096);
  if (!text) return std::nullopt;
  TreeMove move;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.starts_with("ref ")) move.ref = std::string(line.substr(4));
    if (line.starts_with("from ")) move.from = std::string(line.substr(5));
    if (line.starts_with("to ")) move.to = std::string(line.substr(3));
  }
  if (move.ref.empty() || move.from.empty() || move.to.empty()) return std::nullopt;
  return move;
}

void remove_tree_marker(const fs::path& marker) {
  std::error_code error;
  fs::remove(marker, error);
}

namespace {

/// One path that the step changes: "-" ids where a side has no file.
struct Change {
  std::string from_oid;
  std::string to_oid;
  std::string path;
};

[[nodiscard]] bool absent(std::string_view oid) {
  return oid.find_first_not_of('0') == std::string_view::npos;
}

/// Reads `diff-tree -r -z --no-renames`: ":<mode> <mode> <oid> <oid> <status>" then the path.
[[nodiscard]] std::vector<Change> parse_changes(std::string_view out) {
  std::vector<Change> changes;
  std::vector<std::string_view> fields;
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    fields.push_back(out.substr(0, end));
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
  }
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string_view head = fields[i];
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= head.size();) {
      const std::size_t space = std::min(head.find(' ', start), head.size());
      parts.push_back(head.substr(start, space - start));
      start = space + 1;
    }
    if (parts.size() < 5) continue;
    changes.push_back(Change{.from_oid = std::string(parts[2]),
                             .to_oid = std::string(parts[3]),
                             .path = std::string(fields[i + 1])});
  }
  return changes;
}

[[nodiscard]] std::expected<std::vector<Change>, TreeUpdateFailed> changes_of(
    TreeGit& git, const TreeMove& move) {
  auto listed = checked(git, {"diff-tree", "-r", "-z", "--no-renames", move.from, move.to},
                        std::nullopt, "git diff-tree");
  if (!listed) return Fail(std::move(listed.error()));
  return parse_changes(*listed);
}

/// When the files the move writes outsize the free space of the tree's disk:
/// how far. Unknown (a failed look) counts as fitting.
[[nodiscard]] std::optional<DiskShort> disk_short(TreeGit& git, const TreeMove& move) {
  auto changes = changes_of(git, move);
  if (!changes) return std::nullopt;
  std::string oids;
  for (const Change& change : *changes) {
    if (!absent(change.to_oid)) oids.append(change.to_oid).push_back('\n');
  }
  if (oids.empty()) return std::nullopt;
  auto sizes = checked(git, {"cat-file", "--batch-check=%(objectsize)"}, oids, "git cat-file");
  if (!sizes) return std::nullopt;
  std::uintmax_t needed = 0;
  std::string_view rest = *sizes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::uintmax_t size = 0;
    const auto [ptr, error] = std::from_chars(line.data(), line.data() + line.size(), size);
    if (error == std::errc{} && ptr == line.data() + line.size()) needed += size;
  }
  std::error_code error;
  const fs::space_info space = fs::space(platform::path_from_utf8(git.dir_text()), error);
  if (error || space.available >= needed) return std::nullopt;
  return DiskShort{.free = space.available, .needed = needed};
}

}  // namespace

std::expected<void, TreeUpdateFailed> undo_tree_move(TreeGit& git, const TreeMove& move) {
  auto changes = changes_of(git, move);
  if (!changes) return Fail(std::move(changes.error()));
  const fs::path dir = platform::path_from_utf8(git.dir_text());
  std::string restore;
  for (const Change& change : *changes) {
    const fs::path file = dir / platform::path_from_utf8(change.path);
    auto content = platform::read_file(file, kCompareLimit);
    if (!content) {
      // Missing: the step deleted it or had not written it yet.
      if (!absent(change.from_oid)) restore.append(change.path).push_back('\0');
      continue;
    }
    if (absent(change.to_oid)) continue;  // the step deletes it: what is there is not its doing
    auto blob = checked(git, {"cat-file", "blob", change.to_oid}, std::nullopt, "git cat-file");
    if (!blob) return Fail(std::move(blob.error()));
    // The new version, whole or cut short, is the step's writing; anything
    // else was written by someone else and stays.
    if (!std::string_view(*blob).starts_with(*content)) continue;
    if (absent(change.from_oid)) {
      std::error_code error;
      fs::remove(file, error);
    } else {
      restore.append(change.path).push_back('\0');
    }
  }
  if (!restore.empty()) {
    auto put =
        checked(git, {"checkout-index", "-f", "-z", "--stdin"}, restore, "git checkout-index");
    if (!put) return Fail(std::move(put.error()));
  }
  return {};
}

std::expected<std::string, TreeUpdateFailed> tree_update_git(TreeGit& git,
                                                             std::vector<std::string> args,
                                                             std::string_view what) {
  return checked(git, std::move(args), std::nullopt, what);
}

std::expected<void, TreeUpdateFailed> move_tree(TreeGit& git, const fs::path& git_dir,
                                                const TreeMove& move, const TreeUpdateSeam& seam) {
  const auto stop_at = [&](std::string_view point) { return seam && seam(point); };
  const fs::path marker = tree_update_marker(git_dir);
  std::error_code error;
  fs::create_directories(marker.parent_path(), error);
  // Built in place: through a std::unexpected, g++ 12 at -O3 warns (falsely)
  // that the error's variant may be used uninitialised.
  using Moved = std::expected<void, TreeUpdateFailed>;
  if (error) return Moved(std::unexpect, Io{error}, "the tree update's marker");
  const std::string text = "ref " + move.ref + "\nfrom " + move.from + "\nto " + move.to + "\n";
  if (auto written = platform::replace_file(marker, text); !written) {
    return Moved(std::unexpect, Io{written.error()}, "the tree update's marker");
  }
  if (stop_at("marker-written")) return {};
  if (auto read = checked(git, {"read-tree", "-m", "-u", move.from, move.to}, std::nullopt,
                          "git read-tree");
      !read) {
    // A refusal wrote nothing; a failure while writing (a full disk) may
    // have written part of the tree, which the undo takes back.
    if (auto undone = undo_tree_move(git, move); !undone) return Fail(std::move(undone.error()));
    remove_tree_marker(marker);
    if (std::holds_alternative<Nonzero>(read.error().error))
      read.error().disk = disk_short(git, move);
    return Fail(std::move(read.error()));
  }
  if (stop_at("tree-read")) return {};
  if (auto moved = checked(git, {"update-ref", "-m", "qel: sync", move.ref, move.to, move.from},
                           std::nullopt, "git update-ref");
      !moved) {
    return Fail(std::move(moved.error()));
  }
  if (stop_at("ref-updated")) return {};
  remove_tree_marker(marker);
  return {};
}

}  // namespace qel
