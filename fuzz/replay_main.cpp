// Runs a fuzz target over files and directories of inputs without the fuzzer,
// so that ctest replays the corpus and every crasher ever found. With
// --mutations N it then runs N seeded mutations of those inputs, a small
// fuzzer that every build has, clang or not.
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// Fixed, so that a failing mutation replays the same on every run.
constexpr std::uint32_t mutationSeed = 20240601;
// A few edits keep a mutant close to its seed, where the seeds' structure
// still steers the parser into deep states.
constexpr int maxEditsPerMutation = 4;

// The input being run, for the report of a target that aborts.
const std::string* currentInput = nullptr;
long currentRound = -1;

void writeAll(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

// A failed check or a sanitizer report ends in abort(); a mutant exists
// nowhere else, so its bytes are printed before the process dies. Only
// async-signal-safe calls here.
void reportMutant(int) {
  if (currentInput != nullptr && currentRound >= 0) {
    static const char digits[] = "0123456789abcdef";
    char number[24];
    std::size_t length = 0;
    for (long r = currentRound; length == 0 || r > 0; r /= 10) number[length++] = digits[r % 10];
    writeAll("mutation round ", 15);
    while (length > 0) writeAll(&number[--length], 1);
    writeAll(" failed, input (hex):\n", 22);
    for (const char c : *currentInput) {
      const auto byte = static_cast<unsigned char>(c);
      const char pair[2] = {digits[byte >> 4], digits[byte & 15]};
      writeAll(pair, 2);
    }
    writeAll("\n", 1);
  }
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

void run(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Dot-files (".gitkeep") only keep an empty directory in git; they are not inputs.
bool isInput(const std::filesystem::directory_entry& entry) {
  return entry.is_regular_file() && !entry.path().filename().string().starts_with(".");
}

bool read(const std::filesystem::path& file, std::string& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Inserts, deletes or replaces a few bytes; new bytes come from alphabet, the
// bytes that the inputs themselves use, plus a few that no text holds.
std::string mutate(std::string input, const std::string& alphabet, std::mt19937& random) {
  const int edits = 1 + static_cast<int>(random() % maxEditsPerMutation);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = random() % (input.size() + 1);
    const char c = alphabet[random() % alphabet.size()];
    switch (random() % 3) {
      case 0:
        input.insert(at, 1, c);
        break;
      case 1:
        if (at < input.size()) input.erase(at, 1);
        break;
      default:
        if (at < input.size()) input[at] = c;
        break;
    }
  }
  return input;
}

void runMutations(const std::vector<std::string>& inputs, long rounds) {
  std::set<char> used = {'\0', '\x80', '\xff'};
  for (const std::string& input : inputs) used.insert(input.begin(), input.end());
  const std::string alphabet(used.begin(), used.end());
  std::mt19937 random(mutationSeed);
  ::signal(SIGABRT, reportMutant);
  for (long round = 0; round < rounds; ++round) {
    const std::string mutant = mutate(inputs[random() % inputs.size()], alphabet, random);
    currentInput = &mutant;
    currentRound = round;
    run(mutant);
  }
  currentInput = nullptr;
  ::signal(SIGABRT, SIG_DFL);
}

int usage() {
  std::fputs("usage: replay [--mutations N] FILE_OR_DIR...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  long rounds = 0;
  if (argc > 2 && std::strcmp(argv[1], "--mutations") == 0) {
    char* end = nullptr;
    rounds = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || rounds <= 0) return usage();
    first = 3;
  }
  if (first >= argc) return usage();

  std::vector<std::filesystem::path> files;
  for (int i = first; i < argc; ++i) {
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
  std::vector<std::string> inputs(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!read(files[i], inputs[i])) return 1;
    // Named before running so that a crash in the target says which input did it.
    std::fprintf(stderr, "replaying %s\n", files[i].c_str());
    run(inputs[i]);
  }
  std::printf("replayed %zu inputs\n", files.size());
  if (rounds > 0) {
    if (inputs.empty()) {
      std::fputs("no inputs to mutate\n", stderr);
      return 1;
    }
    runMutations(inputs, rounds);
    std::printf("ran %ld mutations\n", rounds);
  }
  return 0;
}
