/*
 * Changes environment variables for the length of a scope: each set() first records the value it
 * finds, and the destructor writes the records back.
 */
#include "support/testing/env.hpp"

#include <cstdlib>
#include <ranges>

namespace support::testing {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::~ScopedEnv() {
  // Newest record first: after two changes of one name, the last write restores the value from
  // before both.
  for (const auto& [name, value] : saved_ | std::views::reverse) put(name, value);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
  put(name, value);
  return *this;
}

}  // namespace support::testing
