/*
 * Runs the descriptor helpers against real pipes, files and devices, so that partial writes, size
 * limits and errno texts come from the kernel rather than from mocks. Files are created under the
 * fixture's directory.
 */
#include "internal/base/io.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::base {
namespace {

class IOTest : public ::testing::Test {
 protected:
  tempdir::TempDir dir_;
};

// Returns what was read so far at end of input and also on a read error, so a failure shows up as
// a content mismatch in the test.
std::string readAllFrom(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(IOTest, WriteAllPassesMoreThanAPipeHoldsInOrder) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string data;
  // Just over 1 MiB of running numbers: more than a default Linux pipe buffers, and a lost or
  // reordered piece would change the text.
  for (int i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i) + ",";
  std::string got;
  // The reader must run alongside the write, or writeAll would block for good once the pipe is
  // full.
  std::thread reader([&] { got = readAllFrom(p[0]); });
  Status st = writeAll(p[1], data);
  ::close(p[1]);
  // The write end is already closed, which gives the reader its end of input; without that, join
  // would hang.
  reader.join();
  ::close(p[0]);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(got, data);
}

TEST_F(IOTest, WriteAllEmptyWritesNothing) {
  // No write is attempted, so even a closed descriptor is fine.
  EXPECT_TRUE(writeAll(-1, ""));
}

TEST_F(IOTest, WriteAllErrorTexts) {
  std::string path = dir_ / "ro";
  // Writing to a descriptor opened read-only fails with EBADF, even though the descriptor itself
  // is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Status plain = writeAll(fd, "x");
  Status named = writeAll(fd, "x", path);
  ::close(fd);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "write: bad file descriptor");
  EXPECT_TRUE(isErrno(plain.error(), EBADF));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "write " + path + ": bad file descriptor");
}

// A file size limit makes the kernel take only part of a write and refuse the
// next one, so the retry after a short write is seen on a real file.
TEST_F(IOTest, WriteAllContinuesAfterAShortWrite) {
  std::string path = dir_ / "limited";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; ignored, the write fails with EFBIG instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // Of the 20 bytes, the first write takes 10 and the retry for the rest is refused. Only the soft
  // limit is lowered, so it can be raised again afterwards.
  limited.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  Status st = writeAll(fd, "0123456789abcdefghij");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the handler belong to the whole process, so both are restored before the checks,
  // which may return early.
  std::signal(SIGXFSZ, oldHandler);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write: file too large");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(path, ec), 10u);
}

TEST_F(IOTest, ReadWholeFile) {
  // The explicit length keeps the bytes after the embedded NUL.
  const std::string binary("a\0b\n\xff", 5);
  const std::string small = dir_.write("small", binary);
  const std::string empty = dir_.write("empty", "");
  const std::string ten = dir_.write("ten", "0123456789");
  const std::string big = dir_.write("big", std::string(200000, 'x'));
  struct Case {
    std::string path;
    size_t limit;
    std::string want;     // content, when no error is wanted
    std::string wantErr;  // the error text, when one is
  } cases[] = {
      {small, SIZE_MAX, binary, ""},
      {empty, SIZE_MAX, "", ""},
      {big, SIZE_MAX, std::string(200000, 'x'), ""},
      {ten, 10, "0123456789", ""},
      {ten, 9, "", "read " + ten + ": file is larger than the limit of 9 bytes"},
      {big, 1 << 20, std::string(200000, 'x'), ""},
      {"/dev/zero", 1 << 20, "", "read /dev/zero: file is larger than the limit of 1 MiB"},
      {dir_ / "missing", SIZE_MAX, "", "open " + (dir_ / "missing") + ": no such file or directory"},
      {dir_.path(), SIZE_MAX, "", "read " + dir_.path() + ": is a directory"},
  };
  // The ten-byte file passes at limit 10 and fails at 9, fixing the limit as inclusive. /dev/zero
  // never ends, so only the limit stops it. A directory opens for reading, so its error comes from
  // read, not open.
  for (const auto& c : cases) {
    auto got = readWholeFile(c.path, c.limit);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().text(), c.wantErr);
    }
  }
  EXPECT_TRUE(is(readWholeFile(dir_ / "missing").error(), Code::kNotExist));
}

TEST_F(IOTest, FdClosesOnceAndAtScopeEnd) {
  int raw = ::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd fd(raw);
    EXPECT_EQ(fd.get(), raw);
  }
  // Asking for the flags of the old number fails once the scope has closed it; nothing opens a
  // descriptor in between that could reuse it.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  Fd fd(::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_EQ(fd.get(), -1);
  // The first close left -1 behind, so this one reports EBADF without a system call.
  EXPECT_EQ(fd.close(), EBADF);
  EXPECT_EQ(Fd().close(), EBADF);
}

}  // namespace
}  // namespace quorvalin::base
