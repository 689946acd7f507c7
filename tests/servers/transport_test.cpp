// Clone and sync over every transport against servers the test starts on
// 127.0.0.1: a path, smart HTTP (open and with basic authentication), ssh,
// git://, and git:// and HTTP behind a slow link. Failures a user meets on a
// real remote (missing repository, credentials, host keys, a silent host) end
// promptly with git's own failure, never a wait on a prompt.
#include <gtest/gtest.h>
#include <qel/git.h>
#include <qel/git_text.h>
#include <qel/remote_tip.h>
#include <qel/settings_store.h>
#include <qel/sync_cycle.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "servers/git_daemon.h"
#include "servers/http_server.h"
#include "servers/server_tools.h"
#include "servers/slow_link.h"
#include "servers/ssh_server.h"
#include "support/git_sandbox.h"
#include "support/scratch_env.h"
#include "support/text_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qel::servers::BasicAuth;
using qel::servers::GitDaemon;
using qel::servers::HttpServer;
using qel::servers::SilentHost;
using qel::servers::SshServer;
using qel::servers::ThrottledProxy;
using qel::testing::EnvGuard;
using qel::testing::GitSandbox;
using qel::testing::read_text;
using qel::testing::ScratchDir;
using qel::testing::write_text;

enum class Transport { Path, Http, HttpAuth, Ssh, Daemon, DaemonSlow, HttpSlow };

// Slow enough that a clone takes many pieces, fast enough for a quick test.
constexpr std::uint64_t kSlowRate = std::uint64_t{64} * 1024;
const BasicAuth kUser{"qel", "secret-pw"};

std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir.string()});
  auto ran = qel::run_git(args, std::nullopt, 60s);
  if (!ran) throw std::runtime_error("git " + args.at(2) + ": " + qel::debug_form(ran.error()));
  return *ran;
}

// The programs a transport's server needs.
std::string missing_for(Transport transport) {
  using namespace qel::servers;
  switch (transport) {
    case Transport::Http:
    case Transport::HttpAuth:
    case Transport::HttpSlow: return missing_programs({kLighttpd, kHttpBackend});
    case Transport::Ssh: return missing_programs({kSshd, kSshKeygen, kSsh});
    case Transport::Path:
    case Transport::Daemon:
    case Transport::DaemonSlow: break;
  }
  return {};
}

#define ASSERT_OK(result) ASSERT_TRUE((result).has_value()) << qel::debug_form((result).error())

// A scratch world: the bare repository "notes.git" with one commit on "main"
// under repos/, git's configuration, the data directory, and the server of
// one transport in front of repos/.
class Remotes {
 public:
  Remotes() {
    forget_credentials();
    fs::create_directories(repos());
    git(repos(), {"init", "-q", "--bare", "notes.git"});
    const fs::path seed = root() / "seed";
    git(root(), {"clone", "-q", (repos() / "notes.git").string(), "seed"});
    write_text(seed / "notes.txt", "first\n");
    git(seed, {"add", "-A"});
    git(seed, {"commit", "-q", "-m", "first"});
    git(seed, {"push", "-q", "origin", "HEAD:main"});
  }

  [[nodiscard]] const fs::path& root() const { return scratch_.path(); }
  [[nodiscard]] fs::path repos() const { return root() / "repos"; }

  /// Starts the transport's server; returns the URL of repository `name`.
  std::string serve(Transport transport, const std::string& name = "notes.git") {
    switch (transport) {
      case Transport::Path: return (repos() / name).string();
      case Transport::Http: http_ = std::make_unique<HttpServer>(repos()); return http_->url(name);
      case Transport::HttpAuth:
        http_ = std::make_unique<HttpServer>(repos(), kUser);
        trust_credentials();
        return http_->url(name);
      case Transport::Ssh:
        ssh_ = std::make_unique<SshServer>();
        use_ssh(true);
        return ssh_->url(repos() / name);
      case Transport::Daemon:
        daemon_ = std::make_unique<GitDaemon>(repos());
        return daemon_->url(name);
      case Transport::DaemonSlow:
        daemon_ = std::make_unique<GitDaemon>(repos());
        proxy_ = std::make_unique<ThrottledProxy>(daemon_->port(), kSlowRate);
        return "git://127.0.0.1:" + std::to_string(proxy_->port()) + "/" + name;
      case Transport::HttpSlow:
        http_ = std::make_unique<HttpServer>(repos());
        proxy_ = std::make_unique<ThrottledProxy>(http_->port(), kSlowRate);
        return "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/git/" + name;
    }
    throw std::logic_error("no such transport");
  }

  /// A credential helper that answers for the authenticating server.
  void trust_credentials() const {
    std::ofstream out(root() / "gitconfig", std::ios::app);
    out << "[credential \"http://127.0.0.1:" << http_->port() << "\"]\n\thelper = \"!f() { echo "
        << "username=" << kUser.user << "; echo password=" << kUser.password << "; }; f\"\n";
  }

  /// git's configuration without any credential helper.
  void forget_credentials() const {
    write_text(root() / "gitconfig",
               "[user]\n\tname = qel-test\n\temail = qel-test@example.invalid\n"
               "[init]\n\tdefaultBranch = main\n");
  }

  void use_ssh(bool host_known) {
    ssh_command_.reset();
    ssh_command_.emplace("GIT_SSH_COMMAND", ssh_->ssh_command(host_known));
  }

  [[nodiscard]] const ThrottledProxy* proxy() const { return proxy_.get(); }
  [[nodiscard]] const HttpServer* http() const { return http_.get(); }

 private:
  ScratchDir scratch_;
  GitSandbox sandbox_{scratch_.path()};
  // The user's own askpass programs would be a prompt: none here.
  EnvGuard askpass_{"GIT_ASKPASS", std::nullopt};
  EnvGuard ssh_askpass_{"SSH_ASKPASS", std::nullopt};
  std::optional<EnvGuard> ssh_command_;
  // Servers last: they stop before the directories they serve go.
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<SshServer> ssh_;
  std::unique_ptr<GitDaemon> daemon_;
  std::unique_ptr<ThrottledProxy> proxy_;
};

struct TransportCase {
  std::string_view name;
  Transport transport;
};

void PrintTo(const TransportCase& c, std::ostream* out) { *out << c.name; }

constexpr TransportCase kTransports[] = {
    {"path", Transport::Path},
    {"http", Transport::Http},
    {"http_auth", Transport::HttpAuth},
    {"ssh", Transport::Ssh},
    {"daemon", Transport::Daemon},
    {"daemon_slow_link", Transport::DaemonSlow},
    {"http_slow_link", Transport::HttpSlow},
};

class TransportTest : public ::testing::TestWithParam<TransportCase> {
 protected:
  void SetUp() override {
    QEL_REQUIRE_INSTALLED(missing_for(GetParam().transport));
    url_ = remotes_.serve(GetParam().transport);
  }

  [[nodiscard]] fs::path clone(const std::string& name) {
    fs::path dir = remotes_.root() / name;
    const auto cloned = qel::clone_branch(url_, "main", dir);
    if (!cloned) throw std::runtime_error("clone: " + qel::debug_form(cloned.error()));
    return dir;
  }

  Remotes remotes_;
  std::string url_;
};

TEST_P(TransportTest, ClonesAndSyncsBothWays) {
  const fs::path a = clone("a");
  const fs::path b = clone("b");
  EXPECT_EQ(read_text(a / "notes.txt"), "first\n");

  write_text(a / "from-a.txt", "a\n");
  const auto pushed = qel::sync_branch("main", a);
  ASSERT_OK(pushed);
  EXPECT_EQ(pushed->pushed_commits, 1u);
  const auto pulled = qel::sync_branch("main", b);
  ASSERT_OK(pulled);
  EXPECT_EQ(pulled->pulled_commits, 1u);
  EXPECT_EQ(read_text(b / "from-a.txt"), "a\n");

  write_text(b / "notes.txt", "first\nsecond (b)\n");
  ASSERT_OK(qel::sync_branch("main", b));
  ASSERT_OK(qel::sync_branch("main", a));
  EXPECT_EQ(read_text(a / "notes.txt"), "first\nsecond (b)\n");
  EXPECT_EQ(git(a, {"rev-parse", "HEAD"}), git(b, {"rev-parse", "HEAD"}));
  EXPECT_EQ(git(a, {"rev-parse", "HEAD"}),
            git(remotes_.repos() / "notes.git", {"rev-parse", "refs/heads/main"}));
  if (const auto* proxy = remotes_.proxy()) {
    EXPECT_GT(proxy->relayed(), 0u);
  }
}

// Two clones push at the same moment: the loser of the race fetches, merges and
// pushes again, and both end on one history holding both edits.
TEST_P(TransportTest, ConcurrentSyncsConverge) {
  const fs::path a = clone("a");
  const fs::path b = clone("b");
  write_text(a / "from-a.txt", "a\n");
  write_text(b / "from-b.txt", "b\n");

  std::optional<std::expected<qel::SyncReport, qel::SyncFailure>> result_a, result_b;
  std::thread sync_a([&] { result_a = qel::sync_branch("main", a); });
  std::thread sync_b([&] { result_b = qel::sync_branch("main", b); });
  sync_a.join();
  sync_b.join();
  ASSERT_OK(*result_a);
  ASSERT_OK(*result_b);
  ASSERT_OK(qel::sync_branch("main", a));
  ASSERT_OK(qel::sync_branch("main", b));
  for (const fs::path& tree : {a, b}) {
    EXPECT_EQ(read_text(tree / "from-a.txt"), "a\n");
    EXPECT_EQ(read_text(tree / "from-b.txt"), "b\n");
  }
  EXPECT_EQ(git(a, {"rev-parse", "HEAD"}), git(b, {"rev-parse", "HEAD"}));
}

INSTANTIATE_TEST_SUITE_P(Servers, TransportTest, ::testing::ValuesIn(kTransports),
                         [](const auto& row) { return std::string(row.param.name); });

// A big file behind a slow but steady link: the clone takes twice the idle
// limit in all, and succeeds, as git's progress keeps coming; so does the push.
class SlowTransferTest : public ::testing::TestWithParam<TransportCase> {};

/// Bytes that do not compress, so that all of them cross the link.
std::string noise(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

/// Six seconds at the slow link's rate.
constexpr std::size_t kBigSize = std::size_t{6} * kSlowRate;

TEST_P(SlowTransferTest, OutlastsTheIdleLimitWhileItMoves) {
  QEL_REQUIRE_INSTALLED(missing_for(GetParam().transport));
  Remotes remotes;
  {
    const fs::path seed = remotes.root() / "seed";
    write_text(seed / "big.bin", noise(kBigSize, 1));
    git(seed, {"add", "-A"});
    git(seed, {"commit", "-q", "-m", "big"});
    git(seed, {"push", "-q", "origin", "HEAD:main"});
  }
  const std::string url = remotes.serve(GetParam().transport);
  qel::SyncOptions options;
  // Room for a loaded machine's slow start (the HTTP server's CGI, the
  // pack's counting) before the first progress; the clone takes twice this.
  constexpr auto kIdle = 3s;
  options.limits.idle = kIdle;
  const fs::path dir = remotes.root() / "clone";

  const auto start = std::chrono::steady_clock::now();
  const auto cloned = qel::clone_branch(url, "main", dir, options);
  ASSERT_OK(cloned);
  EXPECT_GT(std::chrono::steady_clock::now() - start, kIdle);
  EXPECT_EQ(read_text(dir / "big.bin").size(), kBigSize);

  // A push hands its whole pack to the socket at once here (the loopback's
  // buffers take all of it), and git then waits in silence while the link
  // drains them: the idle limit must exceed that drain, as the production
  // one does on any link that moves a socket buffer in a minute.
  write_text(dir / "big2.bin", noise(std::size_t{256} * 1024, 2));
  options.limits.idle = 30s;
  const auto synced = qel::sync_branch("main", dir, options);
  ASSERT_OK(synced);
  EXPECT_EQ(synced->pushed_commits, 1u);
}

constexpr TransportCase kSlowTransports[] = {
    {"daemon_slow_link", Transport::DaemonSlow},
    {"http_slow_link", Transport::HttpSlow},
};

INSTANTIATE_TEST_SUITE_P(Servers, SlowTransferTest, ::testing::ValuesIn(kSlowTransports),
                         [](const auto& row) { return std::string(row.param.name); });

// What a clone or a sync meets when the remote cannot serve it. Each ends
// promptly with git's own failure (never a wait on a prompt) and the failure
// kind that tells the user what to do. A silent host is the one case that
// only a limit ends: the idle limit, injected short, long before the deadline.
enum class Breakage {
  MissingRepository,
  VanishedRepository,  // gone after the clone: the sync's fetch meets it
  NoCredentials,       // the helper is gone after the clone: the sync meets it
  WrongPassword,
  UnknownHostKey,
  Refused,
  SilentHost,
  HostFallsSilent,    // silent after the clone: the sync's fetch meets it
  SilentWithAskpass,  // as SilentHost, with the user's prompt program set
};

struct FailureCase {
  std::string_view name;
  Transport transport;
  Breakage breakage;
  std::string_view kind;     // remote_failure_kind; empty for a missing remote
  std::string_view message;  // a part of the failure's message
};

constexpr std::string_view kNeverPrompts = "qel never prompts: configure a credential helper";

constexpr FailureCase kFailures[] = {
    {"path_missing_repository", Transport::Path, Breakage::MissingRepository, "", "does not exist"},
    {"http_missing_repository", Transport::Http, Breakage::MissingRepository, "", "not found"},
    {"ssh_missing_repository", Transport::Ssh, Breakage::MissingRepository, "",
     "does not appear to be a git repository"},
    {"daemon_missing_repository", Transport::Daemon, Breakage::MissingRepository, "",
     "not exported"},
    {"path_vanished_repository", Transport::Path, Breakage::VanishedRepository, "",
     "does not appear to be a git repository"},
    {"http_vanished_repository", Transport::Http, Breakage::VanishedRepository, "", "not found"},
    {"ssh_vanished_repository", Transport::Ssh, Breakage::VanishedRepository, "",
     "does not appear to be a git repository"},
    {"daemon_vanished_repository", Transport::Daemon, Breakage::VanishedRepository, "",
     "not exported"},
    {"http_no_credentials", Transport::HttpAuth, Breakage::NoCredentials, "auth", kNeverPrompts},
    {"http_wrong_password", Transport::HttpAuth, Breakage::WrongPassword, "auth", kNeverPrompts},
    {"ssh_unknown_host_key", Transport::Ssh, Breakage::UnknownHostKey, "auth",
     "Host key verification failed: connect once with ssh -p "},
    {"http_refused", Transport::Http, Breakage::Refused, "network", "Failed to connect to"},
    {"ssh_refused", Transport::Ssh, Breakage::Refused, "network", "Connection refused"},
    {"daemon_refused", Transport::Daemon, Breakage::Refused, "network", "unable to connect to"},
    {"http_silent_host", Transport::Http, Breakage::SilentHost, "network",
     "no answer from 127.0.0.1:"},
    {"ssh_silent_host", Transport::Ssh, Breakage::SilentHost, "network",
     "no answer from 127.0.0.1:"},
    {"daemon_silent_host", Transport::Daemon, Breakage::SilentHost, "network",
     "no answer from 127.0.0.1:"},
    {"http_host_falls_silent", Transport::Http, Breakage::HostFallsSilent, "network",
     "git fetch: no answer from 127.0.0.1:"},
    {"http_silent_with_askpass", Transport::Http, Breakage::SilentWithAskpass, "network",
     "no answer for 2.5 s: waited on the credential prompt (GIT_ASKPASS=/opt/prompt)"},
};

// A port on 127.0.0.1 that nothing listens on: bound, then let go.
int closed_port() {
  const SilentHost taken;
  return taken.port();
}

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class TransportFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TransportFailureTest, EndsWithGitsFailureAndSaysWhatToDo) {
  const auto& param = GetParam();
  QEL_REQUIRE_INSTALLED(missing_for(param.transport));
  Remotes remotes;
  qel::SyncOptions options;
  // Longer than a rejected password takes (HTTP's answer comes after a
  // second), far shorter than the production limit.
  constexpr auto kIdle = 2500ms;
  options.limits.idle = kIdle;
  std::string url;
  std::optional<SilentHost> silent;
  std::optional<EnvGuard> askpass;
  const auto url_on = [&](int port) {
    const std::string at = "127.0.0.1:" + std::to_string(port);
    return param.transport == Transport::Http  ? "http://" + at + "/git/notes.git"
           : param.transport == Transport::Ssh ? "ssh://" + at + "/notes.git"
                                               : "git://" + at + "/notes.git";
  };
  switch (param.breakage) {
    case Breakage::MissingRepository: url = remotes.serve(param.transport, "absent.git"); break;
    case Breakage::VanishedRepository:
    case Breakage::NoCredentials:
    case Breakage::HostFallsSilent: url = remotes.serve(param.transport); break;
    case Breakage::WrongPassword:
      url = remotes.serve(param.transport);
      url.insert(url.find("//") + 2, kUser.user + ":wrong-pw@");
      break;
    case Breakage::UnknownHostKey:
      url = remotes.serve(param.transport);
      remotes.use_ssh(false);
      break;
    case Breakage::Refused:
      if (param.transport == Transport::Ssh) remotes.serve(param.transport);
      url = url_on(closed_port());
      break;
    case Breakage::SilentWithAskpass:
      askpass.emplace("GIT_ASKPASS", "/opt/prompt");
      [[fallthrough]];
    case Breakage::SilentHost:
      if (param.transport == Transport::Ssh) remotes.serve(param.transport);
      silent.emplace();
      url = url_on(silent->port());
      break;
  }

  const fs::path dir = remotes.root() / "clone";
  const auto start = std::chrono::steady_clock::now();
  auto failed = qel::clone_branch(url, "main", dir, options);
  const bool through_sync = param.breakage == Breakage::VanishedRepository ||
                            param.breakage == Breakage::NoCredentials ||
                            param.breakage == Breakage::HostFallsSilent;
  if (through_sync) {
    ASSERT_OK(failed);
    switch (param.breakage) {
      case Breakage::VanishedRepository:
        fs::rename(remotes.repos() / "notes.git", remotes.repos() / "moved.git");
        break;
      case Breakage::NoCredentials: remotes.forget_credentials(); break;
      default:
        silent.emplace();
        git(dir, {"remote", "set-url", "origin", url_on(silent->port())});
        break;
    }
    write_text(dir / "notes.txt", "edited\n");
    const auto synced = qel::sync_branch("main", dir, options);
    ASSERT_FALSE(synced.has_value());
    failed = std::unexpected(synced.error());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed.has_value());
  const qel::SyncFailure& failure = failed.error();
  ASSERT_TRUE(failure.git.has_value()) << qel::debug_form(failure);
  EXPECT_EQ(qel::remote_failure_kind(failure), param.kind) << qel::debug_form(failure);
  EXPECT_NE(failure.message.find(param.message), std::string::npos) << failure.message;
  EXPECT_EQ(failure.message.find("hint:"), std::string::npos) << failure.message;
  const auto* nonzero = std::get_if<qel::Nonzero>(&*failure.git);
  if (param.kind == "network" && nonzero == nullptr) {
    const auto* timeout = std::get_if<qel::Timeout>(&*failure.git);
    ASSERT_NE(timeout, nullptr) << qel::debug_form(failure);
    EXPECT_TRUE(timeout->no_progress);
    // The idle limit ended it, long before the cycle's deadline.
    EXPECT_LT(took, kIdle + 10s);
  } else {
    ASSERT_NE(nonzero, nullptr) << qel::debug_form(failure);
    EXPECT_EQ(qel::is_remote_missing(nonzero->stderr_text), param.kind.empty())
        << nonzero->stderr_text;
  }
  if (through_sync) {
    // A missing remote waits for --force; every other failure is retried
    // on the backoff.
    const auto record = qel::load_sync_settings();
    if (param.kind.empty()) {
      EXPECT_EQ(record.state, qel::SyncState::Failing);
    } else {
      EXPECT_NE(record.state, qel::SyncState::Failing);
      EXPECT_EQ(record.consecutive_failures, 1u);
      EXPECT_TRUE(record.next_retry_after_ts.has_value());
      // An idle stop is recorded as what it is, the link's failure.
      if (std::holds_alternative<qel::Timeout>(*failure.git)) {
        EXPECT_EQ(record.last_failure_reason, "network: no progress for 2.5 s");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, TransportFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& row) { return std::string(row.param.name); });

// The watch's look at the remote is a network request like a fetch: it
// answers over each transport, and a host that falls silent is a `network`
// failure at the idle limit, long before the deadline.
class RemoteLookTest : public ::testing::TestWithParam<TransportCase> {};

TEST_P(RemoteLookTest, AnswersAndEndsAtTheIdleLimitOnASilentHost) {
  QEL_REQUIRE_INSTALLED(missing_for(GetParam().transport));
  Remotes remotes;
  const std::string url = remotes.serve(GetParam().transport);
  const fs::path dir = remotes.root() / "clone";
  ASSERT_OK(qel::clone_branch(url, "main", dir));
  // Room for a loaded machine's slow start (the HTTP server's CGI, the
  // pack's counting) before the first progress; the clone takes twice this.
  constexpr auto kIdle = 3s;
  qel::CommandLimits limits;
  limits.idle = kIdle;

  const auto same = qel::remote_moved(dir, "main", 10min, limits, {});
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);
  const fs::path seed = remotes.root() / "seed";
  write_text(seed / "notes.txt", "second\n");
  git(seed, {"commit", "-q", "-am", "second"});
  git(seed, {"push", "-q", "origin", "HEAD:main"});
  const auto moved = qel::remote_moved(dir, "main", 10min, limits, {});
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(*moved);

  const SilentHost silent;
  const std::string at = "127.0.0.1:" + std::to_string(silent.port());
  const std::string silent_url =
      GetParam().transport == Transport::Http  ? "http://" + at + "/git/notes.git"
      : GetParam().transport == Transport::Ssh ? "ssh://" + at + "/notes.git"
                                               : "git://" + at + "/notes.git";
  git(dir, {"remote", "set-url", "origin", silent_url});
  const auto start = std::chrono::steady_clock::now();
  const auto looked = qel::remote_moved(dir, "main", 10min, limits, {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(looked.has_value());
  const auto* error = std::get_if<qel::GitError>(&looked.error());
  ASSERT_NE(error, nullptr);
  const auto* timeout = std::get_if<qel::Timeout>(error);
  ASSERT_NE(timeout, nullptr) << qel::debug_form(*error);
  EXPECT_TRUE(timeout->no_progress);
  EXPECT_GE(took, kIdle);
  EXPECT_LT(took, kIdle + 10s);
}

constexpr TransportCase kLookTransports[] = {
    {"http", Transport::Http},
    {"ssh", Transport::Ssh},
    {"daemon", Transport::Daemon},
};

INSTANTIATE_TEST_SUITE_P(Servers, RemoteLookTest, ::testing::ValuesIn(kLookTransports),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
