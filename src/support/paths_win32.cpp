#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <system_error>

#include "support/paths.h"
#include "support/paths_platform.h"

namespace zentavo::support {
namespace {

namespace fs = std::filesystem;

// Paths travel as UTF-8 inside the program; the file system wants wide names.
fs::path toNative(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromNative(const fs::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

Error osError(std::string_view operation, const std::string& path, const std::error_code& ec) {
  std::string reason = ec.message();
  // As on POSIX: "No such file or directory" reads better after a colon in lower case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Error(std::string(operation) + " " + path + ": " + reason);
}

}  // namespace

namespace paths_platform {

Result<bool> statIsDirectory(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(toNative(path), ec);
  if (ec) return osError("stat", path, ec);
  if (st.type() == fs::file_type::not_found) {
    return osError("stat", path, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return st.type() == fs::file_type::directory;
}

Result<bool> lstatIsDirectory(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(toNative(path), ec);
  if (ec) return osError("lstat", path, ec);
  if (st.type() == fs::file_type::not_found) {
    return osError("lstat", path, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return st.type() == fs::file_type::directory;
}

Result<std::vector<std::string>> readDirectoryNames(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(toNative(path), ec);
  if (ec) return osError("open", path, ec);
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    names.push_back(fromNative(it->path().filename()));
  }
  if (ec) return osError("readdir", path, ec);
  return names;
}

}  // namespace paths_platform

// The piece in which a file that reports no size is read.
constexpr size_t kUnknownSizeChunk = 64u << 10;

Result<std::string> readFile(const std::string& path) {
  std::error_code ec;
  fs::file_status status = fs::status(toNative(path), ec);
  if (ec) return osError("open", path, ec);
  if (!fs::is_regular_file(status)) return Error("not a regular file");
  std::ifstream in(toNative(path), std::ios::binary);
  if (!in) return osError("open", path, std::make_error_code(std::errc::no_such_file_or_directory));
  auto size = fs::file_size(toNative(path), ec);
  if (ec) return osError("read", path, ec);
  std::string content;
  try {
    content.resize(static_cast<size_t>(size));
  } catch (const std::exception&) {
    return Error("read " + path + ": out of memory");
  }
  // The size when opened bounds the read, as on other platforms; a size of 0 may not be the
  // truth (some network file systems), so such a file is read to its end.
  if (size > 0) {
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (in.bad()) return osError("read", path, std::make_error_code(std::errc::io_error));
    content.resize(static_cast<size_t>(in.gcount()));
    return content;
  }
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kUnknownSizeChunk]);
  if (!chunk) return Error("read " + path + ": out of memory");
  try {
    while (in) {
      in.read(chunk.get(), static_cast<std::streamsize>(kUnknownSizeChunk));
      content.append(chunk.get(), static_cast<size_t>(in.gcount()));
    }
  } catch (const std::exception&) {
    return Error("read " + path + ": out of memory");
  }
  if (in.bad()) return osError("read", path, std::make_error_code(std::errc::io_error));
  return content;
}

std::string baseName(std::string_view path) { return baseNameWindows(path); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  // A bare drive ("C:") joins without a separator, as "C:name" means relative to that drive.
  if (!(joined.size() == 2 && joined[1] == ':')) joined += '\\';
  joined += name;
  return cleanPathWindows(joined);
}

}  // namespace zentavo::support
