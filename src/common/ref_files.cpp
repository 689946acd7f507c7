#include "common/ref_files.h"

#include <algorithm>
#include <cstddef>
#include <system_error>

#include "common/text.h"
#include "platform/env.h"
#include "platform/file.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Git's own refs are far smaller; anything bigger is not one.
constexpr std::size_t kLooseMax = 4096;

[[nodiscard]] bool is_oid(std::string_view text) {
  // SHA-1 or SHA-256; git writes lowercase, and rev-parse would print any
  // other spelling in lowercase, so that is left to it.
  return (text.size() == 40 || text.size() == 64) && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A link is not followed; an error reads as file_type::none.
[[nodiscard]] fs::file_type type_of(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

// The loose file's content: "<oid>\n". "ref: ..." (symbolic) and whatever
// else git may accept are its to read.
[[nodiscard]] RefRead loose_content(std::string_view text) {
  const auto end = text.find_first_of(" \t\r\n");
  const std::string_view oid = text.substr(0, end);
  if (!is_oid(oid)) return RefAskGit{};
  if (end != std::string_view::npos &&
      text.substr(end).find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return RefAskGit{};
  }
  return RefOid{std::string(oid)};
}

// packed-refs: a "# pack-refs with: ..." header, "<oid> <ref>" lines, each
// perhaps followed by a "^<oid>" line naming what a tag peels to.
[[nodiscard]] RefRead packed_line(std::string_view packed, std::string_view ref) {
  std::string_view oid;
  const bool listed = find_line(packed, [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == '^') return false;
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1) != ref) return false;
    oid = line.substr(0, space);
    return true;
  });
  if (!listed) return RefMissing{};
  if (!is_oid(oid)) return RefAskGit{};
  return RefOid{std::string(oid)};
}

}  // namespace

RefRead read_tree_ref(const fs::path& tree, std::string_view ref) {
  // git -C <tree> would honour these and look elsewhere.
  for (const std::string_view name : {"GIT_DIR", "GIT_COMMON_DIR"}) {
    if (platform::get_env(name).has_value()) return RefAskGit{};
  }
  const fs::path git_dir = tree / ".git";
  // A ".git" file (a linked worktree, a submodule) points elsewhere.
  if (type_of(git_dir) != fs::file_type::directory) return RefAskGit{};
  // Refs shared with another repository, or not kept in files.
  for (const char* other : {"commondir", "reftable"}) {
    if (type_of(git_dir / other) != fs::file_type::not_found) return RefAskGit{};
  }

  const fs::path loose = git_dir / platform::path_from_utf8(ref);
  switch (type_of(loose)) {
    case fs::file_type::regular: {
      // Gone between the two calls (packed meanwhile): then git reads it.
      auto text = platform::read_file(loose, kLooseMax);
      if (!text) return RefAskGit{};
      return loose_content(*text);
    }
    case fs::file_type::not_found:
    case fs::file_type::directory:  // "origin/a" while "origin/a/b" exists: not loose
      break;
    default: return RefAskGit{};  // a link (an old-style symbolic ref), or unreadable
  }

  const fs::path packed = git_dir / "packed-refs";
  const auto packed_type = type_of(packed);
  if (packed_type == fs::file_type::not_found) return RefMissing{};
  if (packed_type != fs::file_type::regular) return RefAskGit{};
  auto text = platform::read_file(packed);
  if (!text) return RefAskGit{};
  return packed_line(*text, ref);
}

}  // namespace qel
