/*
 * Drives writePrimesToFile in three ways and compares the resulting file, error text and
 * permanence with expected values. Plain cases run on real files in a scratch working directory.
 * Scripted cases pass a FakeFileCalls, which keeps the file as a string, fails at chosen calls and
 * counts writes, truncates and closes. The last two tests provoke real shortages in a forked
 * child, whose report comes back as NUL-separated text for the parent to check. The recurring rule
 * is that a failed page leaves the earlier content alone, so repeating it adds it exactly once.
 */
#include "tessik/prime_writer.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tessik/testing/subprocess.h"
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
    // One inner list per call, so {{}} is a single call with an empty page, not zero calls.
    std::vector<std::vector<std::string>> calls;
    std::string expected;
  };
  // Appending puts no line feed in front: existing "13" and the page 2, 3 give "132\n3\n", because
  // the first text runs on from the open last line.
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
    // The output name is relative, so each case needs a directory of its own or it would append to
    // the file left by the case before.
    ScopedWorkDir dir;
    if (c.existing != nullptr) writeFile("primes.txt", c.existing);
    for (const auto& primes : c.calls) {
      const WriteStatus status = writePrimesToFile(primes);
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a status that is ok.
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    }
    // Existence is checked apart from the content, since the empty page expects "" and that alone
    // would not prove that a file was created.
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
  // A new file gets 0644 with the umask bits cleared: 0644 without 027 is 0640, without 077 it is
  // 0600. A umask of 0 shows that no more than 0644 is asked for. The last case expects 0600 where
  // a new file would get 0644, so a changed mode would show.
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
    // The umask belongs to the whole process. It is put back before the first assertion, because a
    // failing ASSERT returns from the test and would leave it set for later tests.
    const mode_t old = ::umask(c.umask);
    const WriteStatus status = writePrimesToFile({"2"});
    ::umask(old);
    ASSERT_TRUE(status.ok()) << status.error().message();
    struct stat info {};
    ASSERT_EQ(::stat("primes.txt", &info), 0);
    // The mask drops the file type bits of st_mode and keeps the permission bits.
    EXPECT_EQ(info.st_mode & 07777, c.expected) << std::oct << c.umask << " " << c.preexisting;
  }
}

TEST(WritePrimesToFile, ReportsSystemFailuresInLowerCase) {
  {
    ScopedWorkDir dir;
    // A directory cannot be opened for writing, not even by root, so this failure does not depend
    // on who runs the test.
    fs::create_directory("primes.txt");
    const WriteStatus status = writePrimesToFile({"2"});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "failed to open output file: open primes.txt: is a directory");
    // Must come before the next check, which dereferences the cause.
    ASSERT_NE(status.error().cause(), nullptr);
    EXPECT_EQ(status.error().cause()->message(), "open primes.txt: is a directory");
    EXPECT_TRUE(status.isPermanent());
  }
  {
    ScopedWorkDir dir;
    // /dev/full can be opened, but writes to it fail with ENOSPC, so the failure comes at the
    // write and not at the open. Being a device, it also takes the path where nothing is cut back.
    fs::create_symlink("/dev/full", "primes.txt");
    const WriteStatus status = writePrimesToFile({"2", "3"});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(),
              "failed to write prime to file: write primes.txt: no space left on device");
    EXPECT_FALSE(status.isPermanent());
  }
}

// A scripted file: it holds content from the start (what earlier calls and
// runs left), each write takes at most chunk bytes, and the writes listed in
// failures (counted from 1) fail with their errno.
class FakeFileCalls final : public FileCalls {
 public:
  std::string content;
  bool regular = true;
  int openErrno = 0;
  int sizeErrno = 0;
  int truncateErrno = 0;
  size_t chunk = SIZE_MAX;
  std::vector<std::pair<int, int>> failures;  // {write number, errno}
  int closeResult = 0;

  // Counts of attempts, failed ones included; the tests read them after the call.
  int writes = 0;
  int truncates = 0;
  int closes = 0;

  int openForAppend(const char* path) override {
    EXPECT_STREQ(path, "primes.txt");
    if (openErrno != 0) {
      errno = openErrno;
      return -1;
    }
    // An arbitrary number with no open file behind it. The other methods compare against it to
    // show that the writer passes on the descriptor it was given.
    return 42;
  }
  int sizeOf(int fd, off_t& size, bool& isRegular) override {
    EXPECT_EQ(fd, 42);
    // The size is the length a failed page is cut back to; taken after a write, it would include
    // part of that page.
    EXPECT_EQ(writes, 0) << "size taken after writing";
    if (sizeErrno != 0) {
      errno = sizeErrno;
      return -1;
    }
    size = static_cast<off_t>(content.size());
    isRegular = regular;
    return 0;
  }
  ssize_t write(int fd, const char* data, size_t size) override {
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(closes, 0) << "write after close";
    // Counted before the failures are looked up, so a failed attempt uses up a number too: {1,
    // EINTR} and {4, EINTR} leave attempts 2 and 3 to succeed.
    ++writes;
    for (const auto& [number, error] : failures) {
      if (number == writes) {
        errno = error;
        return -1;
      }
    }
    // A short count is a success in the manner of the system call; the caller has to offer the
    // remaining bytes again.
    const size_t taken = std::min(size, chunk);
    content.append(data, taken);
    return static_cast<ssize_t>(taken);
  }
  int truncate(int fd, off_t size) override {
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(closes, 0) << "truncate after close";
    ++truncates;
    if (truncateErrno != 0) {
      errno = truncateErrno;
      return -1;
    }
    content.resize(static_cast<size_t>(size));
    return 0;
  }
  int close(int fd) override {
    EXPECT_EQ(fd, 42);
    // Counted before the result is chosen, so a close that fails still counts as the one close
    // expected.
    ++closes;
    if (closeResult != 0) errno = EIO;
    return closeResult;
  }
};

// A page as the listing gives it: count primes' worth of lines from first.
std::vector<std::string> pageOf(size_t count, int first) {
  std::vector<std::string> page;
  for (size_t i = 0; i < count; ++i) page.push_back(std::to_string(first + static_cast<int>(i)));
  return page;
}

// Builds the expected file text, one line feed after each entry, without going through the writer.
std::string textOf(const std::vector<std::string>& page) {
  std::string text;
  for (const auto& line : page) text += line + "\n";
  return text;
}

TEST(WritePrimesToFile, HandsAWholePageToTheSystemInOneWrite) {
  for (const size_t count : {size_t{0}, size_t{1}, size_t{600}}) {
    FakeFileCalls files;
    const std::vector<std::string> page = pageOf(count, 104729);
    const WriteStatus status = writePrimesToFile(page, files);
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(files.content, textOf(page)) << count;
    // An empty page makes no write call at all, yet the file is still opened and closed once.
    EXPECT_EQ(files.writes, count == 0 ? 0 : 1) << count;
    EXPECT_EQ(files.closes, 1) << count;
  }
}

TEST(WritePrimesToFile, ContinuesPartialAndInterruptedWrites) {
  FakeFileCalls files;
  // The text is 15 bytes, so it needs eight writes of at most 2 bytes, plus the two interrupted
  // attempts. Attempt 1 fails before anything is taken and attempt 4 after "9999"; a retry that
  // started over or skipped bytes would show in the content.
  files.chunk = 2;
  files.failures = {{1, EINTR}, {4, EINTR}};
  const WriteStatus status = writePrimesToFile({"99991", "7", "104729"}, files);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(files.content, "99991\n7\n104729\n");
  EXPECT_EQ(files.truncates, 0);
  EXPECT_EQ(files.closes, 1);
}

TEST(WritePrimesToFile, AFailedWriteTakesBackAllThatThisCallAdded) {
  // Earlier content, ending in a line without a line feed, which must stay.
  const std::string before = "7\n1";
  const std::string noSpace =
      "failed to write prime to file: write primes.txt: no space left on device";
  struct Case {
    const char* name;
    FakeFileCalls files;
    std::string expectedContent;
    int expectedTruncates;
    std::string expectedError;  // empty: success
    bool expectedPermanent;
  };
  // The page is "2\n3\n5\n7\n11\n", 11 bytes. With a chunk of 4, two writes take "2\n3\n5\n7\n"
  // and the third fails, so 8 bytes have to go and the 3 bytes of before remain.
  FakeFileCalls fillsPartWay;
  fillsPartWay.chunk = 4;
  fillsPartWay.failures = {{3, ENOSPC}};
  // Five single bytes, "2\n3\n5", are taken before the sixth write fails, which leaves the third
  // line without its line feed.
  FakeFileCalls byteByByte;
  byteByByte.chunk = 1;
  byteByByte.failures = {{6, EIO}};
  FakeFileCalls quotaAtOnce;
  quotaAtOnce.failures = {{1, EDQUOT}};
  FakeFileCalls cannotCutBack;
  cannotCutBack.chunk = 4;
  cannotCutBack.failures = {{2, ENOSPC}};
  cannotCutBack.truncateErrno = EIO;
  FakeFileCalls device;
  device.regular = false;
  device.chunk = 4;
  device.failures = {{2, ENOSPC}};
  FakeFileCalls closeFails;
  closeFails.closeResult = -1;
  Case cases[] = {
      {"the disk fills after two parts", fillsPartWay, before, 1, noSpace, false},
      {"an error inside the third line", byteByByte, before, 1,
       "failed to write prime to file: write primes.txt: input/output error", false},
      {"nothing taken, nothing to take back", quotaAtOnce, before, 0,
       "failed to write prime to file: write primes.txt: disk quota exceeded", false},
      // What stays would run into whatever comes next, so nothing may come.
      {"the part cannot be taken back", cannotCutBack, before + "2\n3\n", 1,
       noSpace + "; truncate primes.txt: input/output error", true},
      {"a device is never cut back", device, before + "2\n3\n", 0, noSpace, false},
      {"a failed close is ignored", closeFails, before + "2\n3\n5\n7\n11\n", 0, "", false},
  };
  // Not const: each case owns its fake, and the call changes its content and counters.
  for (auto& c : cases) {
    c.files.content = before;
    const WriteStatus status = writePrimesToFile({"2", "3", "5", "7", "11"}, c.files);
    EXPECT_EQ(c.files.content, c.expectedContent) << c.name;
    EXPECT_EQ(c.files.truncates, c.expectedTruncates) << c.name;
    EXPECT_EQ(status.ok() ? "" : status.error().message(), c.expectedError) << c.name;
    if (!status.ok()) {
      EXPECT_EQ(status.isPermanent(), c.expectedPermanent) << c.name;
    }
    EXPECT_EQ(c.files.closes, 1) << c.name;
  }
}

TEST(WritePrimesToFile, FailuresBeforeTheFirstWriteWriteNothing) {
  struct Case {
    int openErrno;
    int sizeErrno;
    std::string expectedError;
    int expectedCloses;
  };
  // A failed open yields no descriptor, so nothing may be closed; a failed size query comes after
  // the open, so one close is due.
  const Case cases[] = {
      {EACCES, 0, "failed to open output file: open primes.txt: permission denied", 0},
      {0, EIO, "failed to open output file: stat primes.txt: input/output error", 1},
  };
  for (const auto& c : cases) {
    FakeFileCalls files;
    files.content = "2\n";
    files.openErrno = c.openErrno;
    files.sizeErrno = c.sizeErrno;
    const WriteStatus status = writePrimesToFile({"3"}, files);
    ASSERT_FALSE(status.ok()) << c.expectedError;
    EXPECT_EQ(status.error().message(), c.expectedError);
    EXPECT_EQ(files.writes, 0) << c.expectedError;
    EXPECT_EQ(files.content, "2\n") << c.expectedError;
    EXPECT_EQ(files.closes, c.expectedCloses) << c.expectedError;
  }
}

TEST(WritePrimesToFile, MarksTheFailuresThatNoRepeatMends) {
  struct Case {
    bool atOpen;  // else at the write
    int errorNumber;
    bool permanent;
  };
  // Errors about the path or its permissions are permanent. Shortages such as ENOSPC, EDQUOT and
  // EMFILE may pass, and so may EFBIG, since a limit can be raised. EROFS is permanent at the open
  // and at the write alike.
  const Case cases[] = {
      {true, EISDIR, true},   {true, ENOTDIR, true},  {true, EACCES, true},  {true, EPERM, true},
      {true, EROFS, true},    {true, ENOSPC, false},  {true, EMFILE, false}, {false, EROFS, true},
      {false, ENOSPC, false}, {false, EDQUOT, false}, {false, EFBIG, false}, {false, EIO, false},
  };
  for (const auto& c : cases) {
    FakeFileCalls files;
    if (c.atOpen) {
      files.openErrno = c.errorNumber;
    } else {
      files.failures = {{1, c.errorNumber}};
    }
    const WriteStatus status = writePrimesToFile({"2"}, files);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.isPermanent(), c.permanent) << status.error().message();
  }
}

// Splits a child's report at its NUL separators.
std::vector<std::string> fieldsOf(const std::string& report) {
  // Yields one field more than there are separators: "a\0b" gives two, and an empty report gives
  // one empty field, so fields[0] exists in any case.
  std::vector<std::string> fields;
  size_t from = 0;
  for (size_t end; (end = report.find('\0', from)) != std::string::npos; from = end + 1) {
    fields.push_back(report.substr(from, end - from));
  }
  fields.push_back(report.substr(from));
  return fields;
}

// The file after each of two calls with the same page, made in a child
// process whose file-size limit is at limitAfter bytes beyond the file's
// start for the first call and lifted for the second; with SIGXFSZ ignored
// a write past the limit fails with EFBIG instead of ending the process.
struct LimitedRun {
  std::string firstError;
  std::string afterFirst;
  std::string afterSecond;
};

LimitedRun writeTwiceUnderFileSizeLimit(const std::string& before,
                                        const std::vector<std::string>& page, size_t limitAfter) {
  writeFile("primes.txt", before);
  const testing::ForkedRun run = testing::runForked([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    // Only the soft limit is lowered. The hard limit stays, which lets a process without
    // privileges raise the soft one again for the second call.
    limit.rlim_cur = before.size() + limitAfter;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    const WriteStatus first = writePrimesToFile(page);
    std::string report =
        (first.ok() ? "ok" : first.error().message()) + '\0' + readFile("primes.txt");
    limit.rlim_cur = unlimited;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    const WriteStatus second = writePrimesToFile(page);
    return report + '\0' + (second.ok() ? readFile("primes.txt") : second.error().message());
  });
  EXPECT_EQ(run.Status, 0);
  const std::vector<std::string> fields = fieldsOf(run.Report);
  // A child that stopped early reports a single message. It is handed on as firstError, so the
  // caller's comparison fails and prints it.
  if (fields.size() != 3) return {run.Report, "", ""};
  return {fields[0], fields[1], fields[2]};
}

TEST(WritePrimesToFile, AFileSizeLimitPartWayLeavesTheFileAsItWasAndTheRepeatWritesThePageOnce) {
  ScopedWorkDir dir;
  const std::string before = "2\n3\n5\n7\n1";  // a last line without a line feed stays so
  const std::vector<std::string> page = pageOf(600, 1000003);
  // 600 lines of seven digits and a line feed are 4800 bytes. With room for 100, the limit falls
  // after 12 whole lines and 4 bytes of the next; with 4799, only the final line feed is missing.
  const size_t pageBytes = textOf(page).size();
  // Nothing fits, a first part fits, all but the last byte fits.
  for (const size_t room : {size_t{0}, size_t{100}, pageBytes - 1}) {
    SCOPED_TRACE(room);
    const LimitedRun run = writeTwiceUnderFileSizeLimit(before, page, room);
    EXPECT_EQ(run.firstError, "failed to write prime to file: write primes.txt: file too large");
    EXPECT_EQ(run.afterFirst, before);
    EXPECT_EQ(run.afterSecond, before + textOf(page));
  }
}

TEST(WritePrimesToFile, AFullDiskLeavesOnlyWholePagesAndTheRepeatWritesThePageOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  ScopedWorkDir dir;
  const std::string mountPoint = dir.path().string();
  // Pages of 600 seven-digit primes are 4800 bytes each. The disk holds four
  // 4 KiB blocks, one taken by a filler: the third page fills it part-way.
  auto pageNumber = [](int i) { return pageOf(600, 1000000 + 600 * i); };
  const testing::ForkedRun run = testing::runForked([&]() -> std::string {
    // A mount namespace of the child's own makes the tmpfs vanish when the child ends. Marking the
    // mounts private afterwards keeps the new mount from spreading to the namespace the tests run
    // in.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip") + '\0' + "unshare failed";
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=16k") != 0) {
      return std::string("skip") + '\0' + "mount failed";
    }
    // The old working directory lies below the new mount.
    if (::chdir(mountPoint.c_str()) != 0) return "chdir failed";
    writeFile("filler", std::string(4096, 'x'));
    std::string report;
    WriteStatus status;
    int page = 0;
    // Stops at the first page that fails, with page as its index and also the number of pages
    // written. The filler leaves 12288 bytes: two pages take 9600, and the third would need 14400.
    for (; page < 3 && (status = writePrimesToFile(pageNumber(page))).ok(); ++page) {
    }
    if (status.ok()) return "the disk never filled";
    report = std::to_string(page) + '\0' + status.error().message() + '\0' + readFile("primes.txt");
    ::unlink("filler");
    // Repeats the page that failed; without the filler all 16384 bytes are there for the 14400
    // needed.
    status = writePrimesToFile(pageNumber(page));
    return report + '\0' + (status.ok() ? readFile("primes.txt") : status.error().message());
  });
  ASSERT_EQ(run.Status, 0);
  const std::vector<std::string> fields = fieldsOf(run.Report);
  // Checked before the field count, because a skip report has only two fields. The skip is
  // declared here in the parent, as the child can only report its reason.
  if (fields[0] == "skip") GTEST_SKIP() << fields.at(1);
  ASSERT_EQ(fields.size(), 4u) << run.Report;
  EXPECT_EQ(fields[0], "2");
  EXPECT_EQ(fields[1], "failed to write prime to file: write primes.txt: no space left on device");
  EXPECT_EQ(fields[2], textOf(pageNumber(0)) + textOf(pageNumber(1)));
  EXPECT_EQ(fields[3], textOf(pageNumber(0)) + textOf(pageNumber(1)) + textOf(pageNumber(2)));
}

}  // namespace
}  // namespace tessik
