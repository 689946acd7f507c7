/*
 * Turns the text that git prints for machines into counts, paths and config entries. The status
 * parser walks NUL-separated records, picks a reader by the first character of each, and lets the
 * readers add to one shared scan result. The config functions share a single record walker and
 * differ only in what they keep of each key and value. Input is only viewed while parsing, but the
 * results own their strings, so they outlive the output they came from.
 */
#include "common/porcelain.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

namespace qel {
namespace {

/// The text after `fields` space-separated fields: the path of an entry,
/// which may itself hold spaces.
[[nodiscard]] std::string_view after_fields(std::string_view record, int fields) {
  // Each pass drops one field and its space, so spaces in the path survive: two fields off "1 .M a
  // b" leave "a b". Too few fields give an empty view, not a partial path.
  for (int i = 0; i < fields; ++i) {
    const std::size_t space = record.find(' ');
    if (space == std::string_view::npos) return {};
    record.remove_prefix(space + 1);
  }
  return record;
}

void read_header(std::string_view header, StatusScan& scan) {
  constexpr std::string_view kOid = "# branch.oid ";
  constexpr std::string_view kHead = "# branch.head ";
  constexpr std::string_view kStash = "# stash ";
  if (header.starts_with(kOid)) {
    const std::string_view oid = header.substr(kOid.size());
    // Before the first commit git prints "(initial)" in place of an id, which becomes the empty
    // head.
    scan.head = oid == "(initial)" ? std::string{} : std::string(oid);
  } else if (header.starts_with(kHead)) {
    const std::string_view name = header.substr(kHead.size());
    if (name == "(detached)") {
      scan.branch.reset();
    } else {
      scan.branch = std::string(name);
    }
  } else if (header.starts_with(kStash)) {
    // A count that does not parse leaves the stash field at its earlier value, zero by default.
    const std::string_view count = header.substr(kStash.size());
    (void)std::from_chars(count.data(), count.data() + count.size(), scan.stash);
  }
}

/// An ordinary ("1") or renamed ("2") entry: "<kind> XY sub mH mI mW hH hI
/// [score] path", its path after `fields` fields.
void read_change(std::string_view record, int fields, StatusScan& scan) {
  ++scan.changed;
  const std::string_view path = after_fields(record, fields);
  // The start is held to the record's length because substr throws beyond it; a cut-off record
  // gives a short XY, which the size test below turns away.
  const std::string_view xy = record.substr(std::min<std::size_t>(2, record.size()), 2);
  const std::string_view sub = after_fields(record, 2).substr(0, 1);
  // Tested before the XY letters, so a modified submodule never lands among the files to read.
  if (sub == "S") {
    // The second XY letter is the working tree's side: ".M" is listed for reading, while "M." is
    // already staged and ".D" has no file left to read.
    scan.gitlinks.emplace_back(path);
  } else if (xy.size() == 2 && (xy[1] == 'M' || xy[1] == 'T')) {
    scan.to_read.emplace_back(path);
  }
}

/// The NUL-separated records of `out`, each split at its first newline.
template <typename Take>
void for_each_config_record(std::string_view out, Take take) {
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    const std::string_view record = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
    if (record.empty()) continue;
    // Only the first newline separates, so a value may hold line breaks itself. A key without a
    // newline gets an empty value.
    const std::size_t newline = record.find('\n');
    take(record.substr(0, newline),
         newline == std::string_view::npos ? std::string_view{} : record.substr(newline + 1));
  }
}

}  // namespace

StatusScan parse_status(std::string_view out) {
  StatusScan scan;
  // The runner trims its output, so the last record may lack its NUL.
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    const std::string_view record = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
    if (record.empty()) continue;
    switch (record.front()) {
      case '#': read_header(record, scan); break;
      case '1': read_change(record, 8, scan); break;
      case '2': {
        read_change(record, 9, scan);
        // A rename or copy: its original path follows as a record of its own.
        const std::size_t next = out.find('\0');
        // Left in place, the original path would be read as a record: one named "1.txt" would
        // count as another change.
        out = next == std::string_view::npos ? std::string_view{} : out.substr(next + 1);
        break;
      }
      case 'u':
        ++scan.changed;
        scan.unmerged.push_back(Unmerged{.xy = std::string(record.substr(2, 2)),
                                         .path = std::string(after_fields(record, 10))});
        break;
      case '?': {
        ++scan.untracked;
        const std::string_view path = record.substr(std::min<std::size_t>(2, record.size()));
        if (path.ends_with('/')) {
          scan.nested.emplace_back(path);
        } else {
          scan.to_read.emplace_back(path);
        }
        break;
      }
      default: break;
    }
  }
  return scan;
}

std::optional<std::uint32_t> parse_count(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit 32 bits: "12" passes, while "", "12 " and "-1" do not.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Divergence> parse_divergence(std::string_view text) {
  const std::size_t tab = text.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto left = parse_count(text.substr(0, tab));
  // A second tab would fall in this half and make it fail to parse.
  const auto right = parse_count(text.substr(tab + 1));
  if (!left || !right) return std::nullopt;
  return Divergence{.left = *left, .right = *right};
}

std::uint32_t count_entries(std::string_view out) {
  std::uint32_t n = 0;
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    // An empty entry has its NUL at position 0; a last entry without a NUL still counts, so "a",
    // NUL, NUL, "b" gives 2.
    if (end != 0) ++n;
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
  }
  return n;
}

std::vector<std::string> config_keys(std::string_view out) {
  std::vector<std::string> keys;
  for_each_config_record(
      out, [&keys](std::string_view key, std::string_view) { keys.emplace_back(key); });
  return keys;
}

std::string config_value(std::string_view out, std::string_view key) {
  std::string found;
  for_each_config_record(out, [&](std::string_view name, std::string_view value) {
    // Later matches overwrite earlier ones, which makes the last value win.
    if (name == key) found = value;
  });
  return found;
}

std::vector<std::string> config_values(std::string_view out) {
  std::vector<std::string> values;
  for_each_config_record(
      out, [&values](std::string_view, std::string_view value) { values.emplace_back(value); });
  return values;
}

}  // namespace qel
