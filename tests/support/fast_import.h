// Scratch history as one `git fast-import` stream: a fixture writes its
// commits straight into a repository with one git start, where a clone, an
// add, a commit and a push per commit would cost several (each a second under
// wine).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

/// One file a commit adds or replaces, as git names it from the top of the
/// tree (a name fast-import takes unquoted: no line end, no leading '"').
struct ImportedFile {
  std::string path;
  std::string content;
};

/// One commit of the stream: the files it writes over its parent's tree,
/// then the paths it deletes from it.
struct ImportedCommit {
  std::string message;
  std::vector<ImportedFile> files;
  std::vector<std::string> deleted{};
};

/// The stream for `git fast-import` that commits `commits` in order on `ref`
/// as "qel-test <qel-test@example.invalid>" at the present second. The first
/// has `parent` as its parent (a commit id, or "refs/heads/<name>^0" for a
/// branch's tip); without one it is a root commit, and `ref` is reset first,
/// so that an existing branch is rewritten (which fast-import does only with
/// `--force`).
[[nodiscard]] inline std::string fast_import_stream(
    std::string_view ref, const std::vector<ImportedCommit>& commits,
    const std::optional<std::string>& parent = std::nullopt) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto data = [](std::string_view bytes) {
    return "data " + std::to_string(bytes.size()) + "\n" + std::string(bytes) + "\n";
  };
  std::string stream;
  if (!parent) stream += "reset " + std::string(ref) + "\n";
  for (std::size_t i = 0; i < commits.size(); ++i) {
    stream += "commit " + std::string(ref) + "\ncommitter qel-test <qel-test@example.invalid> " +
              std::to_string(now) + " +0000\n" + data(commits[i].message);
    if (i == 0 && parent) stream += "from " + *parent + "\n";
    for (const ImportedFile& file : commits[i].files) {
      stream += "M 100644 inline " + file.path + "\n" + data(file.content);
    }
    for (const std::string& path : commits[i].deleted) stream += "D " + path + "\n";
  }
  return stream;
}

}  // namespace qel::testing
