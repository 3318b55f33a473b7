// Helpers shared by tessik's tests: temporary working directories and files.
#pragma once

#include <filesystem>
#include <string>

namespace tessik::testing {

// Creates a fresh directory, makes it the working directory for the
// object's life, and removes it afterwards.
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& content);

}  // namespace tessik::testing
