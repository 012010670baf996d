#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "support/error_text.h"
#include "support/paths.h"
#include "support/paths_platform.h"
#include "support/utf16.h"

namespace zentavo::support {
namespace {

namespace fs = std::filesystem;

// Paths travel as UTF-8 inside the program; the file system wants wide names.
std::wstring toWide(std::string_view utf8) {
  std::u16string s = utf16::fromUtf8(utf8);
  return std::wstring(s.begin(), s.end());
}

std::string fromWide(const wchar_t* wide) {
  std::wstring_view w(wide);
  return utf16::toUtf8(std::u16string(w.begin(), w.end()));
}

fs::path toNative(const std::string& utf8) { return fs::path(toWide(utf8)); }

// std::filesystem reports an errno value (generic category) or a GetLastError code.
Error filesystemFailure(std::string_view operation, const std::string& path,
                        const std::error_code& ec) {
  return ec.category() == std::generic_category()
             ? systemFailure(operation, path, ec.value())
             : windowsFailure(operation, path, static_cast<uint32_t>(ec.value()));
}

bool isSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Closes a handle on every way out.
struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

struct FindHandle {
  HANDLE h;
  ~FindHandle() {
    if (h != INVALID_HANDLE_VALUE) FindClose(h);
  }
};

// The most one ReadFile call is asked for.
constexpr size_t kMaxReadPiece = 1u << 30;

}  // namespace

namespace platform {

Result<bool> statIsDirectory(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(toNative(path), ec);
  if (ec) return filesystemFailure("stat", path, ec);
  if (st.type() == fs::file_type::not_found) {
    return filesystemFailure("stat", path,
                             std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return st.type() == fs::file_type::directory;
}

// From the path's own attributes and reparse tag, never through std::filesystem, whose
// symlink_status follows links in mingw-w64's libstdc++.
Result<bool> lstatIsDirectory(const std::string& path) {
  std::wstring wide = toWide(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    return windowsFailure("lstat", path, GetLastError());
  }
  DWORD tag = 0;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The tag is only in a directory listing: the path's own entry, looked up without
    // trailing separators and never as a pattern. When that cannot be had, the entry is taken
    // for a link and not followed.
    while (wide.size() > 1 && isSeparator(wide.back())) wide.pop_back();
    tag = kWindowsReparseTagSymlink;
    if (wide.find_first_of(L"*?") == std::wstring::npos) {
      WIN32_FIND_DATAW found{};
      FindHandle find{FindFirstFileW(wide.c_str(), &found)};
      if (find.h != INVALID_HANDLE_VALUE) {
        data.dwFileAttributes = found.dwFileAttributes;
        tag = found.dwReserved0;
      }
    }
  }
  return windowsEntryKind(data.dwFileAttributes, tag) == WindowsEntryKind::kDirectory;
}

// Each entry's kind comes from the listing itself: its attributes and reparse tag.
Result<std::vector<DirectoryEntry>> readDirectory(const std::string& path) {
  std::wstring pattern = toWide(path);
  // "C:" means the current folder of drive C, so "C:*"; a separator is not doubled.
  bool bareDrive = pattern.size() == 2 && pattern[1] == L':';
  if (!pattern.empty() && !bareDrive && !isSeparator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data{};
  FindHandle find{FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, 0)};
  std::vector<DirectoryEntry> entries;
  if (find.h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A drive's root folder has no "." or "..": when empty, nothing matches.
    if (code == ERROR_FILE_NOT_FOUND) return entries;
    return windowsFailure("open", path, code);
  }
  for (;;) {
    std::wstring_view name(data.cFileName);
    if (name != L"." && name != L"..") {
      const DWORD tag =
          (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? data.dwReserved0 : 0;
      entries.push_back({fromWide(data.cFileName),
                         windowsEntryKind(data.dwFileAttributes, tag) ==
                             WindowsEntryKind::kDirectory});
    }
    if (!FindNextFileW(find.h, &data)) {
      DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) return entries;
      return windowsFailure("readdir", path, code);
    }
  }
}

Result<OpenRegularFile> openRegularFile(const std::string& path) {
  // Others may read, write or delete the file meanwhile, as on POSIX; backup semantics lets a
  // folder open too, so that it is refused below as not a regular file.
  Handle file{CreateFileW(toWide(path).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN,
                          nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return windowsFailure("open", path, GetLastError());
  // Devices (NUL, CON) and pipes may never end or never answer.
  SetLastError(NO_ERROR);
  DWORD type = GetFileType(file.h);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    return windowsFailure("stat", path, GetLastError());
  }
  if (type != FILE_TYPE_DISK) return Error("not a regular file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.h, &info)) return windowsFailure("stat", path, GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return Error("not a regular file");

  OpenRegularFile opened;
  opened.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  opened.identity = {info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  opened.handle = reinterpret_cast<FileHandle>(std::exchange(file.h, INVALID_HANDLE_VALUE));
  return opened;
}

Result<std::size_t> readSome(FileHandle file, const std::string& path, char* buffer,
                             std::size_t n) {
  DWORD got = 0;
  if (ReadFile(reinterpret_cast<HANDLE>(file), buffer,
               static_cast<DWORD>(std::min(n, kMaxReadPiece)), &got, nullptr)) {
    return static_cast<std::size_t>(got);
  }
  DWORD code = GetLastError();
  if (code == ERROR_HANDLE_EOF) return std::size_t{0};
  return windowsFailure("read", path, code);
}

void closeFile(FileHandle file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

}  // namespace platform

std::string baseName(std::string_view path) { return baseNameWindows(path); }

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  // A bare drive ("C:") joins without a separator, as "C:name" means relative to that drive.
  if (!(joined.size() == 2 && joined[1] == ':')) joined += '\\';
  joined += name;
  return cleanPathWindows(joined);
}

}  // namespace zentavo::support
