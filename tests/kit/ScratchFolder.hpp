#pragma once
// A fresh folder of its own below the system's temporary folder, removed with everything in it at
// the end. The name is unique (mkdtemp), so parallel test runs never share one.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace Quillon::Corvane::TestKit {

class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix = "corvane-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The absolute path of `name` inside the folder (nothing is created).
  std::string File(const std::string& name) const { return (path_ / name).string(); }

  // Writes `text` to the relative path (folders created); returns the absolute path.
  std::filesystem::path Write(const std::filesystem::path& relative, const std::string& text) const {
    const std::filesystem::path target = Prepare(relative);
    std::ofstream out(target, std::ios::binary);
    out << text;
    return target;
  }

  // Copies the file `source` to the relative path (folders created); returns the absolute path.
  std::filesystem::path Copy(const std::filesystem::path& source, const std::filesystem::path& relative) const {
    const std::filesystem::path target = Prepare(relative);
    std::filesystem::copy_file(source, target);
    return target;
  }

 private:
  std::filesystem::path Prepare(const std::filesystem::path& relative) const {
    const std::filesystem::path target = path_ / relative;
    std::filesystem::create_directories(target.parent_path());
    return target;
  }

  std::filesystem::path path_;
};

}  // namespace Quillon::Corvane::TestKit
