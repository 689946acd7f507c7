#include "harness/serial_lock.h"

#include <map>
#include <memory>
#include <string>

namespace qel::check {

std::recursive_mutex& serial_lock(std::string_view name) {
  // Leaked on purpose: a check thread may still hold a lock while static
  // destructors run at exit.
  static auto* registry_guard = new std::mutex;
  static auto* registry =
      new std::map<std::string, std::unique_ptr<std::recursive_mutex>, std::less<>>;
  std::scoped_lock guard(*registry_guard);
  auto found = registry->find(name);
  if (found == registry->end()) {
    found = registry->emplace(std::string(name), std::make_unique<std::recursive_mutex>()).first;
  }
  return *found->second;
}

}  // namespace qel::check
