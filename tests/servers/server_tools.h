// Which server programs this machine has, and what a test does without them:
// under CI=true a missing program fails the test, elsewhere the test skips.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

namespace qel::servers {

inline constexpr const char* kLighttpd = "/usr/sbin/lighttpd";
inline constexpr const char* kHttpBackend = "/usr/lib/git-core/git-http-backend";
inline constexpr const char* kSshd = "/usr/sbin/sshd";
inline constexpr const char* kSshKeygen = "/usr/bin/ssh-keygen";
inline constexpr const char* kSsh = "/usr/bin/ssh";

/// The programs of `programs` that are not there, as one readable line;
/// empty when all are.
[[nodiscard]] std::string missing_programs(std::initializer_list<const char*> programs);

/// True when the run is a CI run (CI=true), where every server must run.
[[nodiscard]] bool in_ci();

}  // namespace qel::servers

/// Skips the test (fails it under CI=true) when `missing`, a missing_programs()
/// line, is not empty.
#define QEL_REQUIRE_INSTALLED(missing_line)                                                \
  do {                                                                                     \
    if (const std::string missing = (missing_line); !missing.empty()) {                    \
      if (::qel::servers::in_ci()) FAIL() << "under CI the servers must run: " << missing; \
      GTEST_SKIP() << missing << " (scripts/bootstrap servers, as root)";                  \
    }                                                                                      \
  } while (false)
