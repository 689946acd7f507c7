/*
 * Runs a private sshd for the tests: the constructor makes a host key and a user key in the
 * scratch directory, writes a configuration around them, starts the daemon and records the host
 * key for clients. url() and ssh_command() build only strings, from the port and files that the
 * constructor left, so what they return is of use only while the server and its scratch directory
 * exist.
 */
#include "servers/ssh_server.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "servers/loopback.h"
#include "servers/server_process.h"
#include "servers/server_tools.h"
#include "support/text_file.h"

namespace qel::servers {

namespace {

void generate_key(const std::filesystem::path& file, const std::filesystem::path& log) {
  // The key's comment must stay free of spaces, because the constructor cuts the public key line
  // at its last space.
  ServerProcess keygen(
      {kSshKeygen, "-q", "-t", "ed25519", "-N", "", "-C", "qel-test", "-f", file.string()}, log);
  while (keygen.running()) {
    ::usleep(5000);
  }
  // ssh-keygen writes the public half after the private one, so finding it stands for a complete
  // pair.
  if (!std::filesystem::exists(file.string() + ".pub")) {
    throw std::runtime_error("ssh-keygen made no key; its log: " + log.string());
  }
}

std::string current_user() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr) throw std::runtime_error("the current user has no name");
  // The entry lives in storage that a later lookup may overwrite; returning a std::string copies
  // the name out.
  return entry->pw_name;
}

}  // namespace

SshServer::SshServer() : user_(current_user()) {
  const auto& dir = scratch();
  const auto log = dir / "sshd.log";
  generate_key(dir / "host_key", log);
  generate_key(dir / "user_key", log);
  testing::write_text(dir / "authorized_keys", testing::read_text(dir / "user_key.pub"));
  // sshd started by root wants its privilege separation directory, which the
  // system's service would make at boot.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

  const auto conf = dir / "sshd_config";
  start(
      [&](int port) {
        // The port is part of the configuration, so the file is written inside the callback, once
        // start() has a port to try.
        testing::write_text(conf, "Port " + std::to_string(port) +
                                      "\n"
                                      "ListenAddress 127.0.0.1\n"
                                      "HostKey " +
                                      (dir / "host_key").string() +
                                      "\n"
                                      "PidFile none\n"
                                      "AuthorizedKeysFile " +
                                      (dir / "authorized_keys").string() +
                                      "\n"
                                      "AllowUsers " +
                                      user_ +
                                      "\n"
                                      "PubkeyAuthentication yes\n"
                                      "PasswordAuthentication no\n"
                                      "KbdInteractiveAuthentication no\n"
                                      "PermitRootLogin prohibit-password\n"
                                      // The scratch directory is the test's, not a home.
                                      "StrictModes no\n"
                                      "UsePAM no\n"
                                      "LogLevel VERBOSE\n");
        // With -D sshd stays in the foreground instead of detaching, and -e sends its messages to
        // standard error.
        return std::vector<std::string>{kSshd, "-D", "-e", "-f", conf.string()};
      },
      log);

  // "ssh-ed25519 KEY qel-test\n" is cut to "ssh-ed25519 KEY", which drops the comment and the line
  // end. This must follow start(), as the line also holds the final port.
  const std::string host_key = testing::read_text(dir / "host_key.pub");
  // "type key comment": the known-hosts line names the host and port first.
  testing::write_text(dir / "known_hosts", "[127.0.0.1]:" + std::to_string(port()) + " " +
                                               host_key.substr(0, host_key.rfind(' ')) + "\n");
  testing::write_text(dir / "unknown_hosts", "");
}

std::string SshServer::url(const std::filesystem::path& repository) const {
  return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port()) + repository.string();
}

std::string SshServer::ssh_command(bool host_known) const {
  const auto& dir = scratch();
  std::string command(kSsh);
  command += " -F /dev/null -i ";
  command += (dir / "user_key").string();
  // BatchMode turns a question into a failure, and IdentitiesOnly keeps an agent's other keys from
  // being offered.
  command +=
      " -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes"
      " -o GlobalKnownHostsFile=/dev/null -o UserKnownHostsFile=";
  command += (dir / (host_known ? "known_hosts" : "unknown_hosts")).string();
  return command;
}

}  // namespace qel::servers
