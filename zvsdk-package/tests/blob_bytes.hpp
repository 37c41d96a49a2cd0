// What tests compare of blob contents: their bytes, read from the file where a blob is in one.
#pragma once

#include <fcntl.h>

#include <map>
#include <string>

#include "support/files.hpp"
#include "zvsdk-package/content.hpp"

namespace zvsdk_package::testing {

inline std::string bytes_of(const content::Content& content) {
  if (const std::string* held = content.bytes()) return *held;
  auto fd = support::files::open_path(content.file()->path, O_RDONLY);
  if (!fd) return "<" + fd.error().text + ">";
  auto read = support::files::read_open_file(fd->get());
  return read ? *read : "<" + read.error().text + ">";
}

inline std::map<std::string, std::string> blob_bytes(const content::BlobSources& blobs) {
  std::map<std::string, std::string> out;
  for (const auto& [key, content] : blobs) out.emplace(key, bytes_of(content));
  return out;
}

}  // namespace zvsdk_package::testing
