/*
 * Checks that server programs are executable and whether the run is in CI.
 */
#include "servers/server_tools.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace qel::servers {

std::string missing_programs(std::initializer_list<const char*> programs) {
  std::string missing;
  for (const char* program : programs) {
    if (::access(program, X_OK) == 0) continue;
    // Two absent programs a and b give "not installed: a, b".
    missing += missing.empty() ? "not installed: " : ", ";
    missing += program;
  }
  return missing;
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace qel::servers
