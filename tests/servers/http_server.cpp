#include "servers/http_server.h"

#include <stdexcept>
#include <vector>

#include "servers/loopback.h"
#include "servers/server_tools.h"
#include "support/text_file.h"

namespace qel::servers {

namespace {

// A lighttpd string literal: the scratch paths hold no quote or backslash, but
// a configuration that silently meant something else would be worse than a stop.
std::string quoted(const std::filesystem::path& path) {
  const std::string text = path.string();
  if (text.find_first_of("\"\\") != std::string::npos) {
    throw std::runtime_error("path unfit for lighttpd's configuration: " + text);
  }
  return '"' + text + '"';
}

std::string config(const std::filesystem::path& scratch, const std::filesystem::path& repositories,
                   const std::optional<BasicAuth>& auth, int port) {
  std::string text =
      "server.modules = (\"mod_alias\", \"mod_setenv\", \"mod_cgi\", \"mod_auth\", "
      "\"mod_authn_file\", \"mod_accesslog\")\n"
      "server.bind = \"127.0.0.1\"\n"
      "server.port = " +
      std::to_string(port) +
      "\n"
      "server.document-root = " +
      quoted(scratch) +
      "\n"
      "server.errorlog = " +
      quoted(scratch / "error.log") +
      "\n"
      // Each request's bytes both ways, headers included (benchmarks).
      "accesslog.filename = " +
      quoted(scratch / "access.log") +
      "\n"
      "accesslog.format = \"%{%s}t %m %U %I %O\"\n"
      "server.upload-dirs = (" +
      quoted(scratch) +
      ")\n"
      // Pushes stream their pack: hand the body to the backend as it comes.
      "server.stream-request-body = 2\n"
      "alias.url = (\"/git/\" => \"" +
      kHttpBackend +
      "/\")\n"
      "$HTTP[\"url\"] =~ \"^/git/\" {\n"
      "  cgi.assign = (\"\" => \"\")\n"
      // The backend takes pushes from unauthenticated users only when told so.
      "  setenv.set-environment = (\"GIT_PROJECT_ROOT\" => " +
      quoted(repositories) +
      ", \"GIT_HTTP_EXPORT_ALL\" => \"1\", \"GIT_CONFIG_NOSYSTEM\" => \"1\",\n"
      "    \"GIT_CONFIG_COUNT\" => \"1\", \"GIT_CONFIG_KEY_0\" => \"http.receivepack\",\n"
      "    \"GIT_CONFIG_VALUE_0\" => \"true\", \"PATH\" => \"/usr/bin:/bin\")\n"
      "}\n";
  if (auth) {
    text +=
        "auth.backend = \"plain\"\n"
        "auth.backend.plain.userfile = " +
        quoted(scratch / "users") +
        "\n"
        "auth.require = (\"/git/\" => (\"method\" => \"basic\", \"realm\" => \"qel\", "
        "\"require\" => \"valid-user\"))\n";
  }
  return text;
}

}  // namespace

HttpServer::HttpServer(const std::filesystem::path& repositories, std::optional<BasicAuth> auth) {
  if (auth) testing::write_text(scratch() / "users", auth->user + ":" + auth->password + "\n");
  const auto conf = scratch() / "lighttpd.conf";
  start(
      [&](int port) {
        testing::write_text(conf, config(scratch(), repositories, auth, port));
        return std::vector<std::string>{kLighttpd, "-D", "-f", conf.string()};
      },
      scratch() / "server.log");
}

std::filesystem::path HttpServer::access_log() const { return scratch() / "access.log"; }

std::string HttpServer::url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/git/" + name;
}

}  // namespace qel::servers
