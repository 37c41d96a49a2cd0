#include "zorvane-core/package/install.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "support/utf8.hpp"
#include "zorvane-core/package/paths.hpp"

namespace zorvane_core::package::install {

namespace {

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !support::utf8::valid(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> account_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    std::string home = found->pw_dir;
    if (home.empty() || !support::utf8::valid(home)) return std::nullopt;
    return home;
  }
}

std::string dirs_or_fallback() {
  if (auto dir = environment_text("ZORVANE_PACKAGE_DIR")) return *dir;
  // Without HOME (a service unit, cron) the account's home is used before "/tmp": governance
  // state does not belong in a directory that every user can write.
  std::string home = environment_text("HOME").or_else(account_home).value_or("/tmp");
  return paths::join(home, ".local/share/zorvane/packages");
}

std::string default_store_path() {
  return paths::join(dirs_or_fallback(), "store");
}

std::string default_inventory_path() {
  return paths::join(dirs_or_fallback(), "inventory.json");
}

}  // namespace zorvane_core::package::install
