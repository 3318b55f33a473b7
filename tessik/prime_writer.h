// Appends pages of primes to "primes.txt", one prime per line, each page
// whole or not at all.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tessik/result.h"

namespace tessik {

// The output file name, relative to the working directory of each call.
inline constexpr const char* primesFileName = "primes.txt";

// The file operations the writer needs, so tests can make them fail. Each
// follows the system call's convention: -1 and errno on failure.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int openForAppend(const char* path) = 0;
  // Stores in size the file's length, and in regular whether it is a regular
  // file (only a regular file can be cut back).
  virtual int sizeOf(int fd, off_t& size, bool& regular) = 0;
  virtual ssize_t write(int fd, const char* data, size_t size) = 0;
  virtual int truncate(int fd, off_t size) = 0;
  virtual int close(int fd) = 0;
};

// The real file operations.
FileCalls& systemFileCalls();

// Message of a failed file operation: "open primes.txt: permission denied".
std::string fileErrorMessage(const char* operation, const char* path, int errorNumber);

// The outcome of writing one page: ok, or an error together with whether a
// later attempt could succeed where this one failed.
class [[nodiscard]] WriteStatus {
 public:
  // Success.
  WriteStatus() = default;
  // A failure that may pass: the disk may have room again later.
  static WriteStatus retryable(Error error) { return WriteStatus(std::move(error), false); }
  // A failure that no repeat mends: a directory in the way, a file or
  // directory that may not be written, a read-only file system.
  static WriteStatus permanent(Error error) { return WriteStatus(std::move(error), true); }

  bool ok() const { return status_.ok(); }
  // Only for a status that is not ok.
  const Error& error() const { return status_.error(); }
  // Only for a status that is not ok: true when trying again is pointless.
  bool isPermanent() const { return permanent_; }

 private:
  WriteStatus(Error error, bool permanent) : status_(std::move(error)), permanent_(permanent) {}

  Status status_;
  bool permanent_ = false;
};

// Appends each text and a line feed to primes.txt, creating the file (mode
// 0644 less the umask) when missing. The page goes to the file in one write
// where the system takes it whole, so it is never left in part: when a write
// fails, the file is cut back to the length it had before this call, and
// what was there before (a last line without a line feed included) stays.
// Errors "failed to open output file" and "failed to write prime to file",
// each wrapping the system's reason ("write primes.txt: no space left on
// device"), and marked permanent when the reason is one that no repeat can
// mend. When the part written cannot be cut back, the error says so and is
// permanent, since anything appended later would follow a broken line. The
// file is closed on every path after it was opened, and a failed close is
// ignored.
WriteStatus writePrimesToFile(const std::vector<std::string>& primes,
                              FileCalls& files = systemFileCalls());

// Where the crawl puts a page's primes: the file, or a recorder in tests.
class PrimeSink {
 public:
  virtual ~PrimeSink() = default;
  virtual WriteStatus writePrimesToFile(const std::vector<std::string>& primes) = 0;
};

// Writes to primes.txt in the working directory.
class PrimesFileSink final : public PrimeSink {
 public:
  WriteStatus writePrimesToFile(const std::vector<std::string>& primes) override;
};

}  // namespace tessik
