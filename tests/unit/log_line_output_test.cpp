// Whole lines or none: a descriptor that stops taking bytes part way through a line (a
// full disk; here a file size limit, which the kernel enforces the same way: a short
// write, then a failure) is left with whole lines only, and the losses are told once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "log/line_output.h"
#include "log/process_log.h"

namespace liftpass::log {

// The descriptor whose next ftruncate is preceded by a rotation: the file is emptied
// first, as logrotate's copytruncate does when it runs between the take-back's check of
// the file's end and its cut. -1: none.
int rotateBeforeNextCut = -1;

}  // namespace liftpass::log

// Stands in for the C library's ftruncate in this test program, the line output's
// calls included.
extern "C" int ftruncate(int fd, off_t length) noexcept {
  if (fd == liftpass::log::rotateBeforeNextCut) {
    liftpass::log::rotateBeforeNextCut = -1;
    if (::syscall(SYS_ftruncate, fd, 0) != 0) return -1;
  }
  return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

namespace liftpass::log {
namespace {

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// Standard error into a pipe for the test's duration (the size limit applies to files
// only), SIGXFSZ ignored (past the size limit a write fails with EFBIG instead of
// ending the process), and the file size limit restored afterwards.
class LineOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(stderrPipe_), 0);
    ASSERT_EQ(::fcntl(stderrPipe_[0], F_SETFL, O_NONBLOCK), 0);
    savedStderr_ = ::dup(STDERR_FILENO);
    ::dup2(stderrPipe_[1], STDERR_FILENO);
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
  }
  void TearDown() override {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::dup2(savedStderr_, STDERR_FILENO);
    ::close(savedStderr_);
    ::close(stderrPipe_[0]);
    ::close(stderrPipe_[1]);
  }

  // Lets files grow to `bytes` at most.
  void limitFileSize(off_t bytes) {
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(bytes);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  }
  void unlimitFileSize() { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_), 0); }

  std::string notices() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(stderrPipe_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  int stderrPipe_[2] = {-1, -1};
  int savedStderr_ = -1;
  rlimit saved_{};
};

// A file, opened with or without O_APPEND (the log file, or standard output that a
// shell sent to a file), with `initial` in it.
int openFile(bool append, const std::string& initial) {
  char name[] = "/tmp/liftpass_lines_XXXXXX";
  const int made = ::mkstemp(name);
  ::close(made);
  const int fd = ::open(name, O_RDWR | (append ? O_APPEND : 0));
  ::unlink(name);
  if (::write(fd, initial.data(), initial.size()) != static_cast<ssize_t>(initial.size())) {
    ADD_FAILURE() << "setting up";
  }
  return fd;
}

TEST_F(LineOutputTest, ALineThatDoesNotFitIsTakenBackAndTheNextStartsClean) {
  struct Case {
    std::string name;
    bool append;
    std::string text;   // written while at most `room` more bytes fit
    off_t room;
    std::string kept;   // what stays of `text`
    std::size_t lost;
  };
  const std::string longLine = std::string(5000, 'x') + "\n";
  const Case cases[] = {
      {"cut inside the only line", true, longLine, 4096, "", 1},
      {"cut inside the only line, no O_APPEND", false, longLine, 4096, "", 1},
      {"cut inside the third line", true, "one\ntwo\nthree\n", 10, "one\ntwo\n", 1},
      {"cut inside the second of three", false, "one\ntwo\nthree\n", 6, "one\n", 2},
      {"cut right after a line break", true, "one\ntwo\n", 4, "one\n", 1},
      {"no room at all", true, "one\n", 0, "", 1},
  };
  for (const Case& c : cases) {
    const std::string before = "2026/12/15 10:00:00 earlier line\n";
    const int fd = openFile(c.append, before);
    auto out = std::make_shared<LineOutput>(fd);
    limitFileSize(static_cast<off_t>(before.size()) + c.room);
    EXPECT_EQ(out->Write(c.text), c.lost) << c.name;
    EXPECT_EQ(readAll(fd), before + c.kept) << c.name;
    EXPECT_EQ(out->Write(std::string(c.room + 10, 'y') + "\n"), 1u) << c.name;
    unlimitFileSize();
    EXPECT_EQ(out->Write("after\n"), 0u) << c.name;
    EXPECT_EQ(readAll(fd), before + c.kept + "after\n") << c.name << ": no gap, no glued line";
    ::close(fd);
  }
}

// One notice when the losses begin, one when writing works again, whatever the number
// of lines lost in between.
TEST_F(LineOutputTest, LossesAreToldOnceWhenTheyStartAndOnceWhenTheyEnd) {
  const int fd = openFile(true, "");
  LineOutput out(fd);
  limitFileSize(8);
  EXPECT_EQ(out.Write("first line\n"), 1u);
  EXPECT_EQ(out.Write("second\nthird line\n"), 1u);  // "second\n" fits
  EXPECT_EQ(out.Write("fourth line\n"), 1u);
  unlimitFileSize();
  EXPECT_EQ(out.Write("fifth\n"), 0u);
  EXPECT_EQ(out.Write("sixth\n"), 0u);
  EXPECT_EQ(readAll(fd), "second\nfifth\nsixth\n");
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(path, target, sizeof target);
  ASSERT_GT(n, 0);
  const std::string file(target, static_cast<std::size_t>(n));
  const std::string told = notices();
  const std::string header = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  EXPECT_TRUE(std::regex_match(
      told, std::regex(header + "log: write " + std::regex_replace(file, std::regex(R"([.()])"), R"(\$&)") +
                       ": file too large; lines are lost until writing works again\n" + header +
                       "log: writing to .+ works again; 3 lines could not be written\n")))
      << told;
  ::close(fd);
}

// A rotation that empties the file between the check and the cut: the cut must not
// grow the file back to its old length (a run of NUL bytes before the next line). The
// log file is open for writing only, so is a shell's "> file"; the take-back reads them
// all the same.
TEST_F(LineOutputTest, ARotationDuringTheCutLeavesTheFileEmptyNotRegrown) {
  for (const bool append : {true, false}) {
    for (const bool writeOnly : {false, true}) {
      const std::string name = std::string(append ? "O_APPEND" : "no O_APPEND") +
                               (writeOnly ? ", write only" : ", read and write");
      const std::string before = "2026/12/15 10:00:00 earlier line\n";
      const int file = openFile(append, before);
      int fd = file;
      if (writeOnly) {
        const std::string self = "/proc/self/fd/" + std::to_string(file);
        fd = ::open(self.c_str(), O_WRONLY | (append ? O_APPEND : 0));
        ASSERT_GE(fd, 0);
        ::lseek(fd, 0, SEEK_END);
      }
      LineOutput out(fd);
      limitFileSize(static_cast<off_t>(before.size()) + 10);  // "one\ntwo\nth" goes in
      rotateBeforeNextCut = fd;
      EXPECT_EQ(out.Write("one\ntwo\nthree\n"), 1u) << name;
      EXPECT_EQ(rotateBeforeNextCut, -1) << name << ": the cut was tried";
      unlimitFileSize();
      EXPECT_EQ(readAll(file), "") << name;
      EXPECT_EQ(out.Write("after\n"), 0u) << name;
      EXPECT_EQ(readAll(file), "after\n") << name;
      if (fd != file) ::close(fd);
      ::close(file);
    }
  }
}

// Without a rotation, a descriptor open for writing only is cut back just the same.
TEST_F(LineOutputTest, AWriteOnlyDescriptorIsCutBackToItsLastWholeLine) {
  const std::string before = "2026/12/15 10:00:00 earlier line\n";
  const int file = openFile(true, before);
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  const int fd = ::open(self.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  LineOutput out(fd);
  limitFileSize(static_cast<off_t>(before.size()) + 10);
  EXPECT_EQ(out.Write("one\ntwo\nthree\n"), 1u);
  unlimitFileSize();
  EXPECT_EQ(out.Write("after\n"), 0u);
  EXPECT_EQ(readAll(file), before + "one\ntwo\nafter\n");
  ::close(fd);
  ::close(file);
}

// Where the cut part cannot be taken back (not a regular file), the next line that can
// be written starts on a line of its own rather than continuing the cut one.
TEST_F(LineOutputTest, ACutThatCannotBeTakenBackIsEndedBeforeTheNextLine) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int size = 4096;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ASSERT_EQ(::fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);  // full buffer: a short write, then EAGAIN
  LineOutput out(pair[0]);
  const std::string big = std::string(1 << 20, 'z') + "\n";
  EXPECT_EQ(out.Write(big), 1u);
  std::string received;
  char chunk[65536];
  ssize_t n;
  while ((n = ::recv(pair[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
    received.append(chunk, static_cast<std::size_t>(n));
  }
  ASSERT_GT(received.size(), 0u);
  ASSERT_LT(received.size(), big.size()) << "the line was cut";
  EXPECT_EQ(out.Write("next\n"), 0u);
  std::string after;
  while ((n = ::recv(pair[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
    after.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(after, "\nnext\n");
  ::close(pair[0]);
  ::close(pair[1]);
}

// The process log counts its losses per destination; the tee still writes the file
// when standard output refuses a line.
TEST_F(LineOutputTest, TheProcessLogCountsWhatItCouldNotWrite) {
  const int fd = openFile(true, "");
  const std::uint64_t before = WriteFailures();
  SetOutput(std::make_unique<FdWriter>(fd));
  limitFileSize(40);  // a header and "a line that fits\n" take 37
  Printf("a line that fits\n");
  Printf("a line that does not fit\n");
  Printf("nor does this one\n");
  unlimitFileSize();
  Printf("room again\n");
  SetOutput(std::make_unique<FdWriter>(STDERR_FILENO));
  EXPECT_EQ(WriteFailures() - before, 2u);
  const std::string file = readAll(fd);
  EXPECT_TRUE(std::regex_match(file, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                                R"((a line that fits|room again)\n){2})")))
      << file;
  ::close(fd);
}

}  // namespace
}  // namespace liftpass::log
