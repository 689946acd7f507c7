#include "git_trees.h"

#include <chrono>
#include <stdexcept>

#include "platform/file.h"
#include "support/fast_import.h"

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

  // The remote's first commit written into it directly: a clone, a commit and
  // a push would cost several git starts more, each slow under wine.
  git(root(), {"init", "-q", "--bare", "remote.git"});
  import(remote(), qel::testing::fast_import_stream("refs/heads/main",
                                                    {{"first", {{"notes.txt", "first\n"}}}}));
  git(root(), {"clone", "-q", platform::path_to_utf8(remote()), "work"});
}

std::string GitTrees::git(const std::filesystem::path& dir, std::vector<std::string> args) const {
  // The caller's subcommand moves to index 2: {"add", "-A"} becomes {"-C", dir, "add", "-A"}. The
  // error text below relies on that.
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
  import(remote(),
         qel::testing::fast_import_stream("refs/heads/main", {{"from elsewhere", {{name, text}}}},
                                          "refs/heads/main^0"));
}

void GitTrees::import(const std::filesystem::path& repo, const std::string& stream,
                      bool force) const {
  std::vector<std::string> args{"-C", platform::path_to_utf8(repo), "fast-import", "--quiet"};
  if (force) args.emplace_back("--force");
  if (auto ran = run_git(args, stream, kGitLimit); !ran) {
    throw std::runtime_error("git fast-import failed: " + debug_form(ran.error()));
  }
}

}  // namespace qel::cli_test
