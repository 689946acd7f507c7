// sshd on 127.0.0.1 with a host key and one user key of its own: the ssh
// transport, and the GIT_SSH_COMMAND that reaches it without any prompt.
#pragma once

#include <filesystem>
#include <string>

#include "servers/loopback.h"

namespace qel::servers {

class SshServer : public LoopbackServer {
 public:
  /// Generates the keys and starts sshd for the current user, that key only.
  /// Throws std::runtime_error when a key cannot be made or sshd does not come up.
  SshServer();

  /// "ssh://USER@127.0.0.1:PORT/ABSOLUTE-PATH".
  [[nodiscard]] std::string url(const std::filesystem::path& repository) const;
  /// The ssh command for GIT_SSH_COMMAND: the user key only, no configuration
  /// of the user's, never a question. With `host_known`, the server's host key
  /// is in its known-hosts file; without, the file is empty and ssh refuses.
  [[nodiscard]] std::string ssh_command(bool host_known = true) const;

 private:
  std::string user_;
};

}  // namespace qel::servers
