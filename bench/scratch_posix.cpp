/*
 * Puts a directory ahead of the inherited PATH and replaces whole files, turning a failed write
 * into an exception.
 */
#if defined(_WIN32)
#error "scratch_posix.cpp is for POSIX"
#endif  // defined(_WIN32)

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "scratch.h"

namespace qel::bench {

std::string path_with_first(const std::filesystem::path& dir) {
  const char* path = std::getenv("PATH");
  std::string result = dir.string();
  // No colon without a PATH: an empty entry would mean the current directory.
  if (path != nullptr && *path != '\0') result += ':' + std::string(path);
  return result;
}

void write_whole_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes, so the check below also sees late write errors.
  file.close();
  if (!file)
    throw std::system_error(std::make_error_code(std::errc::io_error), "write " + path.string());
}

}  // namespace qel::bench
