// Whole-file reads that stop at a limit, whatever the source.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/bounded_read.h"

namespace liftpass::cli {
namespace {

// Gives each test a new directory, so files left by one test cannot affect another. TearDown knows
// three names; a test that creates a file under another name has to add it there, or rmdir finds
// the directory not empty and leaves it behind.
class ReadFileUpToTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/liftpass-read-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable array, and dir_ is set
    // after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const char* name : {"file", "sparse", "fifo"}) ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }
  // Mode "wb" truncates, so cases that share this path one after another do not see the tail of a
  // longer earlier content.
  std::string writeFile(const std::string& content) {
    const std::string path = dir_ + "/file";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return path;
  }
  std::string dir_;
};

TEST_F(ReadFileUpToTest, ReadsUpToTheLimitAndRefusesOneByteMore) {
  struct Case {
    std::string content;
    std::size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"", 0, true},
      {"", 10, true},
      {"{}", 10, true},
      {"0123456789", 10, true},
      {"0123456789x", 10, false},
      {"x", 0, false},
      {std::string(200000, 'a'), 200000, true},  // several read chunks
      {std::string(200001, 'a'), 200000, false},
  };
  for (const Case& c : cases) {
    const std::string path = writeFile(c.content);
    const base::Result<std::string> read = ReadFileUpTo(path, c.limit);
    const base::Error& err = read.err;
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(read.value, c.content);
    } else {
      ASSERT_TRUE(err) << c.content.size();
      // Limits of 0, 10 and 200000 are spelled in bytes; the later tests, with whole mebibytes,
      // expect "MiB".
      EXPECT_EQ(err.Text(), "read " + path + ": longer than " + std::to_string(c.limit) + " bytes");
      EXPECT_EQ(read.value, "");
    }
  }
}

TEST_F(ReadFileUpToTest, EndlessAndHugeSourcesStopAtTheLimit) {
  const std::size_t limit = std::size_t{64} << 20;
  base::Result<std::string> read = ReadFileUpTo("/dev/zero", limit);
  ASSERT_TRUE(read.err);
  EXPECT_EQ(read.err.Text(), "read /dev/zero: longer than 64 MiB");
  // A string that was merely cleared would normally keep its capacity, so this tells a released
  // buffer from an emptied one.
  EXPECT_LT(read.value.capacity(), limit) << "memory given back";

  // A sparse file far larger than memory, and one of exactly the limit.
  const std::string sparse = dir_ + "/sparse";
  const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Growing a file this way, here to 2^40 bytes, leaves a hole that reads as zeros.
  ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
  read = ReadFileUpTo(sparse, limit);
  ASSERT_TRUE(read.err);
  EXPECT_EQ(read.err.Text(), "read " + sparse + ": longer than 64 MiB");
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(limit)), 0);
  ::close(fd);
  read = ReadFileUpTo(sparse, limit);
  EXPECT_FALSE(read.err) << read.err.Text();
  EXPECT_EQ(read.value, std::string(limit, '\0'));
}

TEST_F(ReadFileUpToTest, PipeLongerThanTheLimit) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a fifo blocks until the other end is opened too, so the writer needs a process of its
  // own.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Writes until the reader goes away (then SIGPIPE ends it).
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    const std::string chunk(4096, ' ');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::_exit(0);
  }
  const base::Error err = ReadFileUpTo(fifo, 1 << 20).err;
  // The child ends once the read end is closed, so a descriptor leaked by ReadFileUpTo would make
  // this wait hang.
  int status = 0;
  ::waitpid(writer, &status, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "read " + fifo + ": longer than 1 MiB");
}

TEST_F(ReadFileUpToTest, SystemFailuresNameTheStep) {
  // A missing file fails at open, but a directory can be opened for reading and fails at the first
  // read, hence the different verbs.
  EXPECT_EQ(ReadFileUpTo(dir_ + "/missing", 100).err.Text(),
            "open " + dir_ + "/missing: no such file or directory");
  EXPECT_EQ(ReadFileUpTo(dir_, 100).err.Text(), "read " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace liftpass::cli
