// A child process of the pull tests: waits until a start file exists, so that
// several children begin together, then pulls one working tree.
//   pull_child <branch> <working tree> <tree-lock wait in ms> <start file>
// Its limits have room for any machine but the tree lock's wait.
// Exits 0 after a successful pull, 3 when the tree was busy, 1 on any other
// failure (its debug form on standard error), 2 on bad usage.
#include <qel/git.h>
#include <qel/pull.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>
#include <variant>

#include "support/limits.h"
#include "support/whole_number.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: pull_child <branch> <dir> <lock wait ms> <start file>\n";
    return 2;
  }
  const auto wait_ms = qel::testing::whole_number(argv[3]);
  if (!wait_ms) {
    std::cerr << "the lock wait must be a number\n";
    return 2;
  }
  const std::filesystem::path start = argv[4];
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code error;
  while (!std::filesystem::exists(start, error)) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::cerr << "no start file\n";
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // The winner replays many commits: on a loaded machine, or under wine, that
  // may take longer than the production limits allow.
  qel::PullOptions options = qel::testing::generous_pull_options();
  options.lock_wait = std::chrono::milliseconds(*wait_ms);
  const auto pulled = qel::pull_branch(argv[1], argv[2], options);
  if (pulled) return 0;
  if (std::holds_alternative<qel::PullBusy>(pulled.error())) return 3;
  std::cerr << qel::debug_form(pulled.error()) << "\n";
  return 1;
}
