#include "git_trees.h"

#include <chrono>
#include <stdexcept>

#include "platform/file.h"

namespace qel::cli_test {

namespace {

constexpr auto kGitLimit = std::chrono::seconds(60);

}  // namespace

bool git_available() {
  const std::vector<std::string> args{"--version"};
  return run_git(args, std::nullopt, kGitLimit).has_value();
}

GitTrees::GitTrees(bool repositories) {
  const auto config = root() / "gitconfig";
  if (auto written =
          platform::replace_file(config,
                                 "[user]\n\tname = qel-test\n\temail = qel-test@example.invalid\n"
                                 "[init]\n\tdefaultBranch = main\n");
      !written) {
    throw std::runtime_error("cannot write the git configuration");
  }
  env_.push_back(std::make_unique<qel::testing::EnvGuard>("GIT_CONFIG_GLOBAL",
                                                          platform::path_to_utf8(config)));
  env_.push_back(std::make_unique<qel::testing::EnvGuard>("GIT_CONFIG_NOSYSTEM", "1"));
  std::filesystem::create_directories(home());
  if (!repositories) return;

  git(root(), {"init", "-q", "--bare", "remote.git"});
  const auto seed = root() / "seed";
  git(root(), {"clone", "-q", platform::path_to_utf8(remote()), "seed"});
  if (auto written = platform::replace_file(seed / "notes.txt", "first\n"); !written) {
    throw std::runtime_error("cannot write the seed file");
  }
  git(seed, {"add", "-A"});
  git(seed, {"commit", "-q", "-m", "first"});
  git(seed, {"push", "-q", "origin", "HEAD:main"});
  git(root(), {"clone", "-q", platform::path_to_utf8(remote()), "work"});
}

std::string GitTrees::git(const std::filesystem::path& dir, std::vector<std::string> args) const {
  args.insert(args.begin(), {"-C", platform::path_to_utf8(dir)});
  auto ran = run_git(args, std::nullopt, kGitLimit);
  if (!ran) throw std::runtime_error("git " + args.at(2) + " failed: " + debug_form(ran.error()));
  return *ran;
}

void GitTrees::write(const std::string& name, const std::string& text) const {
  if (auto written = platform::replace_file(work() / name, text); !written) {
    throw std::runtime_error("cannot write " + name);
  }
}

void GitTrees::push_from_elsewhere(const std::string& name, const std::string& text) const {
  const auto other = root() / "other";
  if (!std::filesystem::exists(other)) {
    git(root(), {"clone", "-q", platform::path_to_utf8(remote()), "other"});
  }
  git(other, {"pull", "-q", "--rebase", "origin", "main"});
  if (auto written = platform::replace_file(other / name, text); !written) {
    throw std::runtime_error("cannot write " + name);
  }
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "from elsewhere"});
  git(other, {"push", "-q", "origin", "HEAD:main"});
}

}  // namespace qel::cli_test
