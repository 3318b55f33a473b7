#include "tessik/prime_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "tessik/testing/test_support.h"

namespace tessik {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedWorkDir;
using testing::writeFile;

TEST(WritePrimesToFile, AppendsLinesBehindWhateverIsThere) {
  struct Case {
    const char* name;
    const char* existing;  // nullptr: no file yet
    std::vector<std::vector<std::string>> calls;
    std::string expected;
  };
  const Case cases[] = {
      {"empty list creates an empty file", nullptr, {{}}, ""},
      {"two calls follow each other", nullptr, {{"2", "3"}, {"5"}}, "2\n3\n5\n"},
      {"old lines kept", "7\n11\n", {{"2"}}, "7\n11\n2\n"},
      {"unterminated last line continued", "13", {{"2", "3"}}, "132\n3\n"},
      {"texts written byte for byte",
       nullptr,
       {{" 1 2 ", "0017", "+5", "\xC3\xA9x"}},
       " 1 2 \n0017\n+5\n\xC3\xA9x\n"},
  };
  for (const auto& c : cases) {
    ScopedWorkDir dir;
    if (c.existing != nullptr) writeFile("primes.txt", c.existing);
    for (const auto& primes : c.calls) {
      const Status status = writePrimesToFile(primes);
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    }
    ASSERT_TRUE(fs::exists("primes.txt")) << c.name;
    EXPECT_EQ(readFile("primes.txt"), c.expected) << c.name;
  }
}

TEST(WritePrimesToFile, CreatesWith644LessUmaskAndKeepsExistingMode) {
  struct Case {
    mode_t umask;
    bool preexisting;
    mode_t expected;
  };
  const Case cases[] = {{022, false, 0644},
                        {027, false, 0640},
                        {077, false, 0600},
                        {0, false, 0644},
                        {022, true, 0600}};
  for (const auto& c : cases) {
    ScopedWorkDir dir;
    if (c.preexisting) {
      writeFile("primes.txt", "");
      ::chmod("primes.txt", 0600);
    }
    const mode_t old = ::umask(c.umask);
    const Status status = writePrimesToFile({"2"});
    ::umask(old);
    ASSERT_TRUE(status.ok()) << status.error().message();
    struct stat info {};
    ASSERT_EQ(::stat("primes.txt", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << c.umask << " " << c.preexisting;
  }
}

TEST(WritePrimesToFile, ReportsSystemFailuresInLowerCase) {
  {
    ScopedWorkDir dir;
    fs::create_directory("primes.txt");
    const Status status = writePrimesToFile({"2"});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "failed to open output file: open primes.txt: is a directory");
    ASSERT_NE(status.error().cause(), nullptr);
    EXPECT_EQ(status.error().cause()->message(), "open primes.txt: is a directory");
  }
  {
    ScopedWorkDir dir;
    fs::create_symlink("/dev/full", "primes.txt");
    const Status status = writePrimesToFile({"2", "3"});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "failed to write prime to file: write primes.txt: no space left on device");
  }
}

// Scripted file operations: each write takes at most chunk bytes, and the
// writes listed in failures (counted from 1) fail with their errno.
class FakeFileCalls final : public FileCalls {
 public:
  int openErrno = 0;
  size_t chunk = SIZE_MAX;
  std::vector<std::pair<int, int>> failures;  // {write number, errno}
  int closeResult = 0;

  std::string content;
  int writes = 0;
  int opens = 0;
  int closes = 0;

  int openForAppend(const char* path) override {
    EXPECT_STREQ(path, "primes.txt");
    ++opens;
    if (openErrno != 0) {
      errno = openErrno;
      return -1;
    }
    return 42;
  }
  ssize_t write(int fd, const char* data, size_t size) override {
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(closes, 0) << "write after close";
    ++writes;
    for (const auto& [number, error] : failures) {
      if (number == writes) {
        errno = error;
        return -1;
      }
    }
    const size_t taken = std::min(size, chunk);
    content.append(data, taken);
    return static_cast<ssize_t>(taken);
  }
  int close(int fd) override {
    EXPECT_EQ(fd, 42);
    ++closes;
    if (closeResult != 0) errno = EIO;
    return closeResult;
  }
};

TEST(WritePrimesToFile, ContinuesPartialAndInterruptedWrites) {
  FakeFileCalls files;
  files.chunk = 2;
  files.failures = {{1, EINTR}, {4, EINTR}};
  const Status status = writePrimesToFile({"99991", "7", "104729"}, files);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(files.content, "99991\n7\n104729\n");
  EXPECT_EQ(files.closes, 1);
}

TEST(WritePrimesToFile, StopsAtTheFailingLineAndCloses) {
  struct Case {
    const char* name;
    FakeFileCalls files;
    std::string expectedContent;
    std::string expectedError;  // empty: success
  };
  FakeFileCalls failThird;
  failThird.failures = {{3, ENOSPC}};
  FakeFileCalls failMidLine;
  failMidLine.chunk = 1;
  failMidLine.failures = {{6, EIO}};
  FakeFileCalls closeFails;
  closeFails.closeResult = -1;
  FakeFileCalls quota;
  quota.failures = {{1, EDQUOT}};
  Case cases[] = {
      {"third of five", failThird, "2\n3\n",
       "failed to write prime to file: write primes.txt: no space left on device"},
      {"inside the third line", failMidLine, "2\n3\n5",
       "failed to write prime to file: write primes.txt: input/output error"},
      {"quota on the first", quota, "",
       "failed to write prime to file: write primes.txt: disk quota exceeded"},
      {"failed close ignored", closeFails, "2\n3\n5\n7\n11\n", ""},
  };
  for (auto& c : cases) {
    const Status status = writePrimesToFile({"2", "3", "5", "7", "11"}, c.files);
    EXPECT_EQ(c.files.content, c.expectedContent) << c.name;
    EXPECT_EQ(status.ok() ? "" : status.error().message(), c.expectedError) << c.name;
    EXPECT_EQ(c.files.closes, 1) << c.name;
  }
}

TEST(WritePrimesToFile, FailedOpenWritesAndClosesNothing) {
  FakeFileCalls files;
  files.openErrno = EACCES;
  const Status status = writePrimesToFile({"2"}, files);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "failed to open output file: open primes.txt: permission denied");
  EXPECT_EQ(files.writes, 0);
  EXPECT_EQ(files.closes, 0);
}

}  // namespace
}  // namespace tessik
