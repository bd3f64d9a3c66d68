/*
 * Runs the log's writers against real files and pipes, then the process log on top of them. A line
 * given to the process log gets its header and goes to the writer that SetOutput installed last; a
 * tee hands it on to two. That writer is shared by the whole process, so the tests that replace it
 * put standard error back before they check results, and the death test replaces it only in its
 * child process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/process_log.h"

namespace liftpass::log {
namespace {

// A temporary file removed at the end of the test.
class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/liftpass_log_XXXXXX";
    // mkstemp fills in the X's of `name` in place, so the path can be copied only after this call.
    fd_ = ::mkstemp(name);
    path_ = name;
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string Contents() const {
    std::string out;
    // A fresh descriptor starts at offset 0 and leaves the position of fd_, where the writers go
    // on, unmoved.
    int fd = ::open(path_.c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

 private:
  int fd_;
  std::string path_;
};

// Reads to the end of input. On a pipe that comes only once the write end is closed, so close it
// first or this blocks.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(FdWriter, WritesTheLineAsGiven) {
  TempFile f;
  FdWriter w(f.fd());
  w.Write("one\n");
  w.Write("two\n");
  EXPECT_EQ(f.Contents(), "one\ntwo\n");
}

TEST(TeeWriter, BothDestinationsGetEveryLineInOrder) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  TempFile f;
  {
    TeeWriter tee(std::make_unique<FdWriter>(p[1]), std::make_unique<FdWriter>(f.fd()));
    tee.Write("a\n");
    tee.Write("b\n");
  }
  ::close(p[1]);
  EXPECT_EQ(readAll(p[0]), "a\nb\n");
  ::close(p[0]);
  EXPECT_EQ(f.Contents(), "a\nb\n");
}

TEST(TeeWriter, FileStillGetsLinesWhenStandardOutputRefusesThem) {
  TempFile f;
  struct Case {
    const char* name;
    int fd;
  };
  // A closed descriptor and a pipe whose reader is gone both refuse the write.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  // The number now names no open descriptor. Keep none newly opened until the loop is done, or it
  // could take this number and accept the write.
  int closedFd = ::dup(p[1]);
  ::close(closedFd);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);  // the program keeps the default; the test must survive
  const Case cases[] = {{"closed", closedFd}, {"broken pipe", p[1]}};
  // Both cases append to the same file, so the second expects "closed\nbroken pipe\n".
  std::string want;
  for (const Case& c : cases) {
    TeeWriter tee(std::make_unique<FdWriter>(c.fd), std::make_unique<FdWriter>(f.fd()));
    std::string line = std::string(c.name) + "\n";
    tee.Write(line);
    want += line;
    EXPECT_EQ(f.Contents(), want) << c.name;
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(p[1]);
}

// Captures what the process log writes, through its public switch.
class Capture : public Writer {
 public:
  // The vector is borrowed and must outlive the time this writer is installed.
  explicit Capture(std::vector<std::string>* lines) : lines_(lines) {}
  void Write(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::vector<std::string>* lines_;
};

TEST(ProcessLog, WritesHeaderedLinesInTheThreeStyles) {
  std::vector<std::string> lines;
  SetOutput(std::make_unique<Capture>(&lines));
  Println("读取配置文件：", "x.json");
  Printf("更新数据库成功");
  Printf("找到 %s 的记录: %d\n", "id1", 3);
  Write(ComposeJoined({"连接数据库失败: ", base::Error::New("boom")}));  // what Fatal writes
  Write("");
  // Takes the Capture out of use while `lines` still exists.
  SetOutput(std::make_unique<FdWriter>(STDERR_FILENO));

  const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::vector<std::string> messages = {"读取配置文件： x.json\n", "更新数据库成功\n",
                                             "找到 id1 的记录: 3\n", "连接数据库失败: boom\n",
                                             "\n"};
  ASSERT_EQ(lines.size(), messages.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, header)) << lines[i];
    // The time varies, so the header is matched by shape only; the rest must be equal exactly.
    EXPECT_EQ(lines[i].substr(m.length()), messages[i]);
  }
}

TEST(ProcessLog, ConcurrentLinesStayWholeAndInTheSameOrderInBothDestinations) {
  TempFile a, b;
  SetOutput(std::make_unique<TeeWriter>(std::make_unique<FdWriter>(a.fd()),
                                        std::make_unique<FdWriter>(b.fd())));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Printf("thread %d line %d %s\n", t, i, std::string(100, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  SetOutput(std::make_unique<FdWriter>(STDERR_FILENO));

  std::string first = a.Contents();
  // How the threads interleave is not fixed, so the files are compared with each other, not with a
  // set text.
  EXPECT_EQ(first, b.Contents());
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+ x{100}\n)");
  std::size_t count = 0;
  // Steps from newline to newline, so a torn or mixed line fails the match; 4 threads of 200 lines
  // give 800.
  for (std::size_t pos = 0; pos < first.size(); ++count) {
    std::size_t end = first.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string one = first.substr(pos, end + 1 - pos);
    ASSERT_TRUE(std::regex_match(one, line)) << one;
    pos = end + 1;
  }
  EXPECT_EQ(count, 800u);
}

TEST(ProcessLogDeathTest, FatalEndsWithStatusOneEvenWhenTheWriteFails) {
  // The statement runs in a child process, so the writer on descriptor -1 does not reach the
  // second check, which reads standard error.
  EXPECT_EXIT(
      {
        SetOutput(std::make_unique<FdWriter>(-1));
        Fatalf("更新数据库失败: %s", base::Error::New("x"));
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Fatal("监听失败: ", "addr in use"), ::testing::ExitedWithCode(1),
              "[0-9]{2}:[0-9]{2}:[0-9]{2} 监听失败: addr in use");
}

}  // namespace
}  // namespace liftpass::log
