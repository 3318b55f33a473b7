// Appends pages of primes to "primes.txt", one prime per line.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tessik/result.h"

namespace tessik {

// The output file name, relative to the working directory of each call.
inline constexpr const char* primesFileName = "primes.txt";

// The three file operations the writer needs, so tests can make them fail.
// Each follows the system call's convention: -1 and errno on failure.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int openForAppend(const char* path) = 0;
  virtual ssize_t write(int fd, const char* data, size_t size) = 0;
  virtual int close(int fd) = 0;
};

// The real file operations.
FileCalls& systemFileCalls();

// Message of a failed file operation: "open primes.txt: permission denied".
std::string fileErrorMessage(const char* operation, const char* path, int errorNumber);

// Appends each text and a line feed to primes.txt, creating the file (mode
// 0644 less the umask) when missing. Errors "failed to open output file" and
// "failed to write prime to file", each wrapping the system's reason ("write
// primes.txt: no space left on device"); lines written before a failed one
// stay in the file and the rest are dropped. The file is closed on every path
// after it was opened, and a failed close is ignored.
Status writePrimesToFile(const std::vector<std::string>& primes,
                         FileCalls& files = systemFileCalls());

// Where the crawl puts a page's primes: the file, or a recorder in tests.
class PrimeSink {
 public:
  virtual ~PrimeSink() = default;
  virtual Status writePrimesToFile(const std::vector<std::string>& primes) = 0;
};

// Writes to primes.txt in the working directory.
class PrimesFileSink final : public PrimeSink {
 public:
  Status writePrimesToFile(const std::vector<std::string>& primes) override;
};

}  // namespace tessik
