#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace zentavo::testing {

// A scratch directory under the system's temporary folder, removed with its content at the end
// of the test. Paths are built with the platform's separator, the form the walk produces.
class TempDir {
 public:
  TempDir() {
    namespace fs = std::filesystem;
    std::random_device random;
    for (;;) {
      fs::path candidate = fs::temp_directory_path() / ("zentavo-test-" + std::to_string(random()));
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) {
        path_ = candidate.string();
        return;
      }
      if (ec) throw std::filesystem::filesystem_error("cannot make a scratch folder", candidate, ec);
    }
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // path() joined with rel, each "/" in rel written as the platform's separator.
  std::string operator/(const std::string& rel) const {
    std::string joined = path_ + kSeparator + rel;
    for (size_t i = path_.size(); i < joined.size(); ++i) {
      if (joined[i] == '/') joined[i] = kSeparator;
    }
    return joined;
  }

  void file(const std::string& rel, const std::string& content = "x") const {
    std::filesystem::create_directories(std::filesystem::path(*this / rel).parent_path());
    std::ofstream(*this / rel, std::ios::binary) << content;
  }
  void dir(const std::string& rel) const { std::filesystem::create_directories(*this / rel); }

 private:
  static constexpr char kSeparator = static_cast<char>(std::filesystem::path::preferred_separator);
  std::string path_;
};

}  // namespace zentavo::testing
