// What `qel --version` prints: our version and the git that qel would run.
#pragma once

#include <string>

namespace qel::cli {

/// The git that a sync would run, found on PATH exactly as the engine finds it:
/// "git version 2.39.5 (programs in /usr/lib/git-core)", or a line saying that
/// none was found and what to install. Runs git twice, each for at most 10 s.
[[nodiscard]] std::string found_git();

/// "qel <version>" and, on a second line, "git: " with found_git().
[[nodiscard]] std::string version_text();

}  // namespace qel::cli
