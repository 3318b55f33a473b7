// Appends pages of primes to "primes.txt", one prime per line.
#include "tessik/prime_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tessik {
namespace {

// Owner read/write, group and others read; the umask narrows it further.
constexpr mode_t createdFileMode = 0644;

class SystemFileCalls final : public FileCalls {
 public:
  int openForAppend(const char* path) override {
    // No O_TRUNC: every run adds behind what is already there.
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, createdFileMode);
  }
  ssize_t write(int fd, const char* data, size_t size) override { return ::write(fd, data, size); }
  int close(int fd) override { return ::close(fd); }
};

// Writes all of data, continuing after partial writes and interruptions.
// Returns 0 or the errno of the failure.
int writeFully(FileCalls& files, int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = files.write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A regular file never takes zero bytes of a non-empty write unless it
    // cannot take any; treat that as the disk being full rather than spin.
    if (n == 0) return ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

FileCalls& systemFileCalls() {
  static SystemFileCalls calls;
  return calls;
}

std::string fileErrorMessage(const char* operation, const char* path, int errorNumber) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling buffer.
  std::string description = strerror_r(errorNumber, buffer, sizeof buffer);
  for (char& c : description) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::string(operation) + " " + path + ": " + description;
}

Status writePrimesToFile(const std::vector<std::string>& primes, FileCalls& files) {
  const int fd = files.openForAppend(primesFileName);
  if (fd < 0) {
    return Error::wrap("failed to open output file",
                       Error(fileErrorMessage("open", primesFileName, errno)));
  }
  std::string line;
  for (const std::string& prime : primes) {
    line.assign(prime);
    line += '\n';
    if (const int failure = writeFully(files, fd, line); failure != 0) {
      files.close(fd);
      return Error::wrap("failed to write prime to file",
                         Error(fileErrorMessage("write", primesFileName, failure)));
    }
  }
  files.close(fd);
  return {};
}

Status PrimesFileSink::writePrimesToFile(const std::vector<std::string>& primes) {
  return tessik::writePrimesToFile(primes);
}

}  // namespace tessik
