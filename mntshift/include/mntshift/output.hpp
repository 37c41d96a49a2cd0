#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace mntshift {

// Formats a line and writes it to `file`. A stream that cannot be written to (closed, full, gone)
// loses the text and the program carries on, as with the C library's own printing.
template <typename... Args>
void print_to(std::FILE* file, fmt::format_string<Args...> format, Args&&... args) {
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::fwrite(text.data(), 1, text.size(), file);
}

}  // namespace mntshift
