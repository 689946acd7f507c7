// File and PATH helpers for the benchmarks (their scratch directories and
// environment guards come from tests/support/scratch_env.h).
#pragma once

#include <filesystem>
#include <string>

namespace qel::bench {

/// PATH with `dir` put in front, so that a stand-in `git` there is found first.
[[nodiscard]] std::string path_with_first(const std::filesystem::path& dir);

/// Writes `content` as the whole file; throws std::system_error on failure.
void write_whole_file(const std::filesystem::path& path, const std::string& content);

}  // namespace qel::bench
