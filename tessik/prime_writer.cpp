// Appends pages of primes to "primes.txt", one prime per line, each page
// whole or not at all.
#include "tessik/prime_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    // No O_TRUNC: every run adds behind what is already there. O_APPEND puts
    // every write at the end, so the length read right after opening is
    // where this call's bytes begin.
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, createdFileMode);
  }
  int sizeOf(int fd, off_t& size, bool& regular) override {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return -1;
    size = info.st_size;
    regular = S_ISREG(info.st_mode);
    return 0;
  }
  ssize_t write(int fd, const char* data, size_t size) override { return ::write(fd, data, size); }
  int truncate(int fd, off_t size) override { return ::ftruncate(fd, size); }
  int close(int fd) override { return ::close(fd); }
};

// Writes all of data, continuing after partial writes and interruptions, and
// counts in written the bytes that the file took. Returns 0 or the errno of
// the failure.
int writeFully(FileCalls& files, int fd, const std::string& data, size_t& written) {
  written = 0;
  while (written < data.size()) {
    const ssize_t n = files.write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A regular file never takes zero bytes of a non-empty write unless it
    // cannot take any; treat that as the disk being full rather than spin.
    if (n == 0) return ENOSPC;
    written += static_cast<size_t>(n);
  }
  return 0;
}

// Failures that come back on every attempt however long the crawl waits: the
// name is a directory or lies below something that is not one, the file or
// its directory may not be written, or the file system is mounted read-only.
// A full disk or quota, a file-size limit and input/output errors may pass,
// and are left to the caller's retries.
bool noRepeatMends(int errorNumber) {
  switch (errorNumber) {
    case EISDIR:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
      return true;
    default:
      return false;
  }
}

// The failure of one file operation as the crawl sees it: context, then the
// system's reason.
WriteStatus failed(const char* context, std::string reason, bool permanent) {
  Error error = Error::wrap(context, Error(std::move(reason)));
  return permanent ? WriteStatus::permanent(std::move(error))
                   : WriteStatus::retryable(std::move(error));
}

WriteStatus fileFailure(const char* context, const char* operation, int errorNumber) {
  return failed(context, fileErrorMessage(operation, primesFileName, errorNumber),
                noRepeatMends(errorNumber));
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

WriteStatus writePrimesToFile(const std::vector<std::string>& primes, FileCalls& files) {
  const int fd = files.openForAppend(primesFileName);
  if (fd < 0) return fileFailure("failed to open output file", "open", errno);
  off_t lengthBefore = 0;
  bool regular = false;
  if (files.sizeOf(fd, lengthBefore, regular) != 0) {
    const int failure = errno;
    files.close(fd);
    return fileFailure("failed to open output file", "stat", failure);
  }

  // The whole page in one buffer: the system takes it in one write unless
  // the disk fills up part-way, so neither a full disk nor an interruption
  // between two lines can leave half a page.
  size_t pageSize = 0;
  for (const std::string& prime : primes) pageSize += prime.size() + 1;
  std::string page;
  page.reserve(pageSize);
  for (const std::string& prime : primes) {
    page += prime;
    page += '\n';
  }

  size_t written = 0;
  const int failure = writeFully(files, fd, page, written);
  if (failure == 0) {
    files.close(fd);
    return {};
  }
  std::string reason = fileErrorMessage("write", primesFileName, failure);
  bool permanent = noRepeatMends(failure);
  // What this call added goes again, so the next page, or this one once the
  // disk has room, starts where the last whole page ended.
  if (written > 0 && regular && files.truncate(fd, lengthBefore) != 0) {
    // Anything appended behind the part that stays would continue its
    // broken last line, so the crawl must not go on writing.
    reason += "; " + fileErrorMessage("truncate", primesFileName, errno);
    permanent = true;
  }
  files.close(fd);
  return failed("failed to write prime to file", std::move(reason), permanent);
}

WriteStatus PrimesFileSink::writePrimesToFile(const std::vector<std::string>& primes) {
  return tessik::writePrimesToFile(primes);
}

}  // namespace tessik
