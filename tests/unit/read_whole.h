#pragma once

#include <cstddef>
#include <string>

#include "support/paths.h"

namespace zentavo::testing {

// The rest of an opened file's content, read in pieces of at most `piece` bytes.
inline Result<std::string> readRest(support::OpenedFile& file, std::size_t piece = 64u << 10) {
  std::string content, buffer(piece, '\0');
  for (;;) {
    auto got = file.read(buffer.data(), buffer.size());
    if (!got.ok()) return got.error();
    if (*got == 0) return content;
    content.append(buffer.data(), *got);
  }
}

// The whole content of path, through support::openFile.
inline Result<std::string> readWhole(const std::string& path, std::size_t piece = 64u << 10) {
  auto file = support::openFile(path);
  if (!file.ok()) return file.error();
  return readRest(*file, piece);
}

}  // namespace zentavo::testing
