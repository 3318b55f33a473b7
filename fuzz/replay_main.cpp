// Runs a fuzz target over files and directories of inputs without the fuzzer,
// so that ctest replays the corpus and every crasher ever found.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Dot-files (".gitkeep") only keep an empty directory in git; they are not inputs.
bool isInput(const std::filesystem::directory_entry& entry) {
  return entry.is_regular_file() && !entry.path().filename().string().starts_with(".");
}

bool replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Named before running so that a crash in the target says which input did it.
  std::fprintf(stderr, "replaying %s\n", file.c_str());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: replay FILE_OR_DIR...\n", stderr);
    return 2;
  }
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(path))
        if (isInput(entry)) files.push_back(entry.path());
    } else if (std::filesystem::is_regular_file(path, ec)) {
      files.push_back(path);
    } else {
      // A misspelt path must not pass as "nothing to replay".
      std::fprintf(stderr, "no such file or directory: %s\n", path.c_str());
      return 1;
    }
  }
  for (const auto& file : files)
    if (!replay(file)) return 1;
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
