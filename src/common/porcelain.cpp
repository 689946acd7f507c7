#include "common/porcelain.h"

#include <charconv>
#include <cstddef>
#include <system_error>

namespace qel {
namespace {

/// The text after `fields` space-separated fields: the path of an entry,
/// which may itself hold spaces.
[[nodiscard]] std::string_view after_fields(std::string_view record, int fields) {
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
    scan.head = oid == "(initial)" ? std::string{} : std::string(oid);
  } else if (header.starts_with(kHead)) {
    const std::string_view name = header.substr(kHead.size());
    if (name == "(detached)") {
      scan.branch.reset();
    } else {
      scan.branch = std::string(name);
    }
  } else if (header.starts_with(kStash)) {
    const std::string_view count = header.substr(kStash.size());
    (void)std::from_chars(count.data(), count.data() + count.size(), scan.stash);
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
      case '1': ++scan.changed; break;
      case '2': {
        ++scan.changed;
        // A rename or copy: its original path follows as a record of its own.
        const std::size_t next = out.find('\0');
        out = next == std::string_view::npos ? std::string_view{} : out.substr(next + 1);
        break;
      }
      case 'u':
        ++scan.changed;
        scan.unmerged.push_back(Unmerged{.xy = std::string(record.substr(2, 2)),
                                         .path = std::string(after_fields(record, 10))});
        break;
      case '?': ++scan.untracked; break;
      default: break;
    }
  }
  return scan;
}

std::optional<std::uint32_t> parse_count(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Divergence> parse_divergence(std::string_view text) {
  const std::size_t tab = text.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto left = parse_count(text.substr(0, tab));
  const auto right = parse_count(text.substr(tab + 1));
  if (!left || !right) return std::nullopt;
  return Divergence{.left = *left, .right = *right};
}

std::uint32_t count_entries(std::string_view out) {
  std::uint32_t n = 0;
  while (!out.empty()) {
    const std::size_t end = out.find('\0');
    if (end != 0) ++n;
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
  }
  return n;
}

}  // namespace qel
