// Helpers shared by tessik's tests: temporary working directories and files.
#include "tessik/testing/test_support.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tessik::testing {

ScopedWorkDir::ScopedWorkDir() : previous_(std::filesystem::current_path()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tessik-test-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so path_ can only be taken from it after the
  // call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  std::filesystem::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir() {
  std::error_code ignored;
  // Uses the error_code overloads so that a failed cleanup step does not throw out of the
  // destructor.
  std::filesystem::current_path(previous_, ignored);
  // Gives the owner back access a test may have taken from the directory itself, without which
  // remove_all could not empty it; entries below keep their modes.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces what the file held; out flushes and closes on return.
void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

}  // namespace tessik::testing
