#include "internal/base/io.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quorvalin::base {
namespace {

class IOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvl-base-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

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
  for (int i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i) + ",";
  std::string got;
  std::thread reader([&] { got = readAllFrom(p[0]); });
  Status st = writeAll(p[1], data);
  ::close(p[1]);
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
  std::string path = dir_ + "/ro";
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
  std::string path = dir_ + "/limited";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  limited.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  Status st = writeAll(fd, "0123456789abcdefghij");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write: file too large");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(path, ec), 10u);
}

}  // namespace
}  // namespace quorvalin::base
