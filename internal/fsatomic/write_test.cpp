/*
 * Exercises the file writer against real files in temporary directories, checking returned errors,
 * content, mode, owner and leftover files after each write. Failures and call counts come from
 * assigning the writer's operation values for one scope; most such replacements pass on to the
 * platform operation, so the rest of the write stays real. Because those values are shared by the
 * whole process, tests that replace them must not run at the same time in one process. Several
 * tests hand files to foreign owners and therefore need root, and the descriptor checks need
 * Linux's /proc.
 */
#include "internal/fsatomic/write.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <atomic>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/replace.h"
#include "internal/testing/fsfault/fsfault.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::fsatomic {
namespace {

using base::Replace;

// The digests expected for the two payloads used below are spelled out, so a wrong hexDigest
// cannot agree with itself in these assertions.
constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

// With `follow` false the entry itself is examined, which is the only way to tell a link from the
// file it leads to. A failed call is recorded without ending the test, and the caller then gets a
// zeroed struct.
struct stat statOf(const std::string& path, bool follow = true) {
  struct stat st{};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  EXPECT_EQ(rc, 0) << path << ": " << std::strerror(errno);
  return st;
}

std::vector<std::string> leftoverTemps(const std::string& dir) { return fsfault::leftoverTemps(dir, ".tmp-qvl-"); }

// The iterator's own descriptor is open while counting and so is included each time. The number
// therefore means something only when compared with another call's result.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

using fsfault::ScopedUmask;

// The working directory belongs to the whole process, so it is changed for one scope and put back.
// Declare it after the TempDir it enters: destruction runs in reverse, so the process leaves the
// directory before the TempDir goes.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// ---------------------------------------------------------------------------
// Each failing step, injected around the real operations.

enum class Step { kMkdir, kCreateTemp, kWrite, kShortWrite, kSync, kClose, kChmod, kChown, kRename, kOpenDir, kSyncDir };

using fsfault::expand;
using fsfault::FailingDirSync;
using fsfault::FaultyTemp;
using fsfault::TempFault;

// Steps that fail inside the temporary file map to its fault. The others give kNone, because they
// are made to fail by a replaced operation instead, and the wrapper must then let every call
// through.
TempFault tempFaultOf(Step step) {
  switch (step) {
    case Step::kWrite: return TempFault::kWrite;
    case Step::kShortWrite: return TempFault::kShortWrite;
    case Step::kSync: return TempFault::kSync;
    case Step::kClose: return TempFault::kClose;
    default: return TempFault::kNone;
  }
}

struct FailCase {
  const char* name;
  Step step;
  // {dir}, {path} and {tmp} stand for the target's directory, the target and the
  // temporary file's name.
  const char* message;
  bool handleClosedByWriter;  // write and sync failures must still close the handle
  bool newContentInPlace;     // only a failed directory sync leaves the new file
};

class FailingStepTest : public ::testing::TestWithParam<FailCase> {};

// Runs the same write once per row, with exactly one step failing each time. The steps before it
// act on real files, so there is a real temporary file and descriptor to clean up when the failure
// comes.
TEST_P(FailingStepTest, ReportsStepLeavesNoTempAndTargetUntouched) {
  const FailCase& tc = GetParam();
  TempDir td;
  const std::string dir = td / "sub";
  const std::string path = dir + "/cert.pem";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  spit(path, "old content");
  // The old file is 0600 and the write asks for 0640, so the mode as well as the content tells an
  // untouched target from a replaced one.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  // The temporary name is random, so it is captured for the {tmp} placeholder. It stays empty when
  // mkdir or createTemp fails, and the messages of those two rows do not use it.
  std::string tmpName;
  int tempCloses = 0;
  int dirCloses = 0;
  Replace mk(mkdirAll, [&](const std::string& p, uint32_t mode) -> base::Status {
    if (tc.step == Step::kMkdir) return base::fail(base::sysError("mkdir " + p, EIO));
    return osMkdirAll(p, mode);
  });
  Replace ct(createTemp, [&](const std::string& d, const std::string& pattern) -> base::Result<std::unique_ptr<TempFile>> {
    // No file exists yet at this point, so the error carries a made-up name, which the table row
    // repeats literally.
    if (tc.step == Step::kCreateTemp) return base::fail(base::sysError("open " + d + "/.tmp-qvl-1", EACCES));
    auto real = osCreateTemp(d, pattern);
    if (!real) return real;
    // The name must be read before `real` is moved into the wrapper on the next line.
    tmpName = (*real)->Name();
    return std::unique_ptr<TempFile>(std::make_unique<FaultyTemp>(std::move(*real), tempFaultOf(tc.step), tempCloses));
  });
  Replace cm(chmodFile, [&](int fd, const std::string& p, uint32_t mode) -> base::Status {
    if (tc.step == Step::kChmod) return base::fail(base::sysError("chmod " + p, EPERM));
    return osChmodFile(fd, p, mode);
  });
  Replace co(chownFile, [&](int fd, const std::string& p, int64_t uid, int64_t gid) -> base::Status {
    if (tc.step == Step::kChown) return base::fail(base::sysError("chown " + p, EINVAL));
    return osChownFile(fd, p, uid, gid);
  });
  Replace rn(renameFile, [&](const std::string& from, const std::string& to) -> base::Status {
    if (tc.step == Step::kRename) return base::fail(base::sysError("rename " + from + " " + to, EACCES));
    return osRenameFile(from, to);
  });
  Replace od(openDir, [&](const std::string& p) -> base::Result<std::unique_ptr<Syncer>> {
    if (tc.step == Step::kOpenDir) return base::fail(base::sysError("open " + p, EACCES));
    auto real = osOpenDir(p);
    // Only the kSyncDir case needs the wrapper. A genuine open error and the directory handles of
    // the other cases go back unchanged.
    if (!real || tc.step != Step::kSyncDir) return real;
    return std::unique_ptr<Syncer>(std::make_unique<FailingDirSync>(std::move(*real), p, dirCloses));
  });

  // Counted after all the set-up, so the difference covers the write alone. This catches an
  // unclosed temporary or directory handle in each case, including those where the close count is
  // not asserted.
  const size_t fdsBefore = openDescriptors();
  Ownership owner{4321, 8765};
  auto res = WriteFileAtomic(path, "new content", 0640, &owner);
  EXPECT_EQ(openDescriptors(), fdsBefore) << "a descriptor leaked";

  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), expand(tc.message, dir, path, tmpName));
  EXPECT_THAT(leftoverTemps(dir), ::testing::IsEmpty());
  // The exact count matters in both directions: 0 would be a forgotten close on the error path and
  // 2 a repeated one. For kClose itself it shows that a failed close is not tried again.
  if (tc.handleClosedByWriter) {
    EXPECT_EQ(tempCloses, 1);
  }
  if (tc.step == Step::kSyncDir) {
    EXPECT_EQ(dirCloses, 1);
  }

  struct stat st = statOf(path);
  // The directory is opened and flushed after the rename, so a failure there finds the new file
  // already in place with its mode and owner. Every earlier failure must leave the old file as it
  // was.
  if (tc.newContentInPlace) {
    EXPECT_EQ(slurp(path), "new content");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  } else {
    EXPECT_EQ(slurp(path), "old content");
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// Each message is the writer's label followed by the operation's own error, which is why the
// directory appears twice in "mkdir {dir}: mkdir {dir}: input/output error". The closing function
// turns the row's name into the test's name, so names must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailingStepTest,
    ::testing::Values(
        FailCase{"Mkdir", Step::kMkdir, "mkdir {dir}: mkdir {dir}: input/output error", false, false},
        FailCase{"CreateTemp", Step::kCreateTemp, "create temp in {dir}: open {dir}/.tmp-qvl-1: permission denied",
                 false, false},
        FailCase{"Write", Step::kWrite, "write temp: write {tmp}: no space left on device", true, false},
        FailCase{"ShortWrite", Step::kShortWrite, "write temp: short write", true, false},
        FailCase{"Sync", Step::kSync, "sync temp: sync {tmp}: input/output error", true, false},
        FailCase{"Close", Step::kClose, "close temp: close {tmp}: input/output error", true, false},
        FailCase{"Chmod", Step::kChmod, "chmod temp: chmod {tmp}: operation not permitted", false, false},
        FailCase{"Chown", Step::kChown, "chown temp: chown {tmp}: invalid argument", false, false},
        FailCase{"Rename", Step::kRename, "rename temp -> {path}: rename {tmp} {path}: permission denied", false,
                 false},
        FailCase{"OpenDir", Step::kOpenDir, "sync dir {dir}: open {dir}: permission denied", false, true},
        FailCase{"SyncDir", Step::kSyncDir, "sync dir {dir}: sync {dir}: input/output error", false, true}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Real files.

TEST(WriteFileAtomicTest, NewFileGetsExactModeAndParentsWhateverTheUmask) {
  struct Case {
    mode_t umask;
    uint32_t mode;
    uint32_t wantMode;
  };
  // Umask 0777 would strip every bit from a file created with the mode, yet 0604 must come out
  // exactly. Mode 04755 must lose its set-user-ID bit through the mask 0777 and give 0755. The
  // rows with mode 0 or umask 0777 leave a file or its parents without permission bits, so reading
  // them back needs root.
  for (const Case& tc : {Case{022, 0640, 0640}, Case{077, 0644, 0644}, Case{0777, 0604, 0604},
                         Case{0, 04755, 0755}, Case{027, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << tc.umask << " mode " << tc.mode);
    TempDir td;
    const std::string path = td / "a/b/cert.pem";
    // Set after the TempDir is made, so that the temporary root keeps usable permissions, and
    // undone before it is removed.
    ScopedUmask mask(tc.umask);
    auto res = WriteFileAtomic(path, "abc", tc.mode, nullptr);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_TRUE(res->changed);
    EXPECT_EQ(res->digest, kAbcDigest);
    EXPECT_EQ(slurp(path), "abc");
    struct stat st = statOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, tc.wantMode);
    EXPECT_EQ(st.st_uid, ::geteuid());
    for (const char* d : {"a", "a/b"}) {
      // Directories, unlike the file, do follow the umask: 0755 becomes 0700 under 077, 0750 under
      // 027 and 0 under 0777.
      EXPECT_EQ(statOf(td / d).st_mode & 07777, 0755u & ~tc.umask) << d;
    }
    EXPECT_THAT(leftoverTemps(td / "a/b"), ::testing::IsEmpty());
  }
}

TEST(WriteFileAtomicTest, ReplacesDifferentContentAndAppliesOwnership) {
  TempDir td;
  const std::string path = td / "key.pem";
  spit(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // These ids differ from the test's own, so they can only come from the requested ownership.
  // Giving a file to another user needs root.
  Ownership owner{1234, 5678};
  auto res = WriteFileAtomic(path, "abc", 0600, &owner);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_TRUE(res->changed);
  EXPECT_EQ(res->digest, kAbcDigest);
  EXPECT_EQ(slurp(path), "abc");
  struct stat st = statOf(path);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_THAT(leftoverTemps(td.path()), ::testing::IsEmpty());
}

TEST(WriteFileAtomicTest, UnchangedTargetCostsOneReadAndKeepsModeOwnerAndTime) {
  TempDir td;
  const std::string path = td / "cert.pem";
  spit(path, "abc");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_EQ(::chown(path.c_str(), 42, 43), 0);
  // The first entry is the access time and the second the modification time. Only the latter is
  // checked below, since the comparison has to read the file and may move its access time.
  const struct timespec times[2] = {{1000000000, 123}, {1000000000, 456}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  int reads = 0;
  int others = 0;
  Replace rf(sameContent, [&](const std::string& p, std::string_view data) {
    ++reads;
    return osSameContent(p, data);
  });
  // The comma expression counts the call and then reports success, so an unwanted call shows up in
  // `others` without touching the file. The two operations that must return a handle fail instead.
  Replace mk(mkdirAll, [&](const std::string&, uint32_t) -> base::Status { return ++others, base::Status{}; });
  Replace ct(createTemp, [&](const std::string&, const std::string&) -> base::Result<std::unique_ptr<TempFile>> {
    ++others;
    return base::fail("unexpected createTemp");
  });
  Replace rm(removeFile, [&](const std::string&) -> base::Status { return ++others, base::Status{}; });
  Replace cm(chmodFile, [&](int, const std::string&, uint32_t) -> base::Status { return ++others, base::Status{}; });
  Replace co(chownFile, [&](int, const std::string&, int64_t, int64_t) -> base::Status {
    return ++others, base::Status{};
  });
  Replace rn(renameFile, [&](const std::string&, const std::string&) -> base::Status { return ++others, base::Status{}; });
  Replace od(openDir, [&](const std::string&) -> base::Result<std::unique_ptr<Syncer>> {
    ++others;
    return base::fail("unexpected openDir");
  });

  // Owner 0:0 and mode 0644 both differ from what the file has, 42:43 and 0600. If they survive,
  // the request was ignored and did not merely happen to match.
  Ownership owner{0, 0};
  auto res = WriteFileAtomic(path, "abc", 0644, &owner);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_FALSE(res->changed);
  EXPECT_EQ(res->digest, kAbcDigest);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(others, 0);

  struct stat st = statOf(path);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 42u);
  EXPECT_EQ(st.st_gid, 43u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 456);
}

// A missing file is not the same as an empty one: the first call must create the file and report a
// change. Only the second finds zero bytes equal to zero bytes and leaves it alone.
TEST(WriteFileAtomicTest, EmptyDataIsWrittenThenCountsAsEqual) {
  TempDir td;
  const std::string path = td / "empty";
  auto first = WriteFileAtomic(path, "", 0644, nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->digest, kEmptyDigest);
  EXPECT_EQ(statOf(path).st_size, 0);

  auto second = WriteFileAtomic(path, "", 0644, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->digest, kEmptyDigest);
}

TEST(WriteFileAtomicTest, SymlinkComparedThroughLinkAndReplacedByRegularFile) {
  TempDir td;
  const std::string real = td / "real.pem";
  const std::string link = td / "link.pem";
  spit(real, "abc");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  // The comparison follows the link to "abc", so nothing is written and the link itself survives.
  auto same = WriteFileAtomic(link, "abc", 0644, nullptr);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_FALSE(same->changed);
  EXPECT_TRUE(S_ISLNK(statOf(link, false).st_mode));

  // Rename acts on the name and not on what it leads to. The link is therefore replaced by a
  // regular file while real.pem keeps its bytes.
  auto differ = WriteFileAtomic(link, "new", 0644, nullptr);
  ASSERT_TRUE(differ.has_value()) << differ.error().text();
  EXPECT_TRUE(differ->changed);
  EXPECT_TRUE(S_ISREG(statOf(link, false).st_mode));
  EXPECT_EQ(slurp(link), "new");
  EXPECT_EQ(slurp(real), "abc") << "the link's old target must not be written";
}

// The target already holds "abc", yet the write goes ahead because an error from the comparison is
// taken as "different" and does not end the write. The new mode 0640 shows that the file really
// was replaced.
TEST(WriteFileAtomicTest, UnreadableTargetCountsAsDifferent) {
  TempDir td;
  const std::string path = td / "cert.pem";
  spit(path, "abc");
  // Root reads through any mode bits, so the refusal is injected.
  Replace rf(sameContent, [](const std::string& p, std::string_view) -> base::Result<bool> {
    return base::fail(base::sysError("open " + p, EACCES));
  });
  auto res = WriteFileAtomic(path, "abc", 0640, nullptr);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_TRUE(res->changed);
  EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
}

// Whatever a user put at a target, the write neither blocks nor reads more
// than it compares with: a pipe without a writer would block a plain open for
// ever, /dev/zero and a sparse file of 4 GiB would feed a read until memory
// runs out. Each is replaced by a regular file holding the data.
TEST(WriteFileAtomicTest, SpecialFileAtTargetIsReplacedWithoutBeingRead) {
  TempDir td;
  const std::string fifo = td / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = td / "sparse";
  {
    base::Fd fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    // Extending the file without writing gives it a size of 4294967296 bytes with next to no disk
    // use. The shift is done in off_t because 4 << 30 does not fit a 32-bit int.
    ASSERT_EQ(::ftruncate(fd.get(), off_t{4} << 30), 0);
  }
  struct Case {
    std::string label;
    std::function<void(const std::string&)> put;
  };
  // The returned function copies `to`, since the argument may be a temporary that is gone by the
  // time the case runs. It returns void because ASSERT_EQ needs that; a failure there leaves only
  // this function, not the test.
  auto linkTo = [](const std::string& to) {
    return [to](const std::string& at) { ASSERT_EQ(::symlink(to.c_str(), at.c_str()), 0); };
  };
  const std::vector<Case> cases = {
      {"pipe", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link to a pipe", linkTo(fifo)},
      {"link to /dev/zero", linkTo("/dev/zero")},
      {"link to a sparse 4 GiB file", linkTo(sparse)},
      {"link to a folder", linkTo(td.path())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // `c` refers to an element of the vector, so the pointer difference is its index: target-0 for
    // the pipe up to target-4 for the folder link. Each case thus starts at an unused path.
    const std::string path = td / ("target-" + std::to_string(&c - cases.data()));
    c.put(path);
    auto res = WriteFileAtomic(path, "abc", 0640, nullptr);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_TRUE(res->changed);
    // Looks at the name without following it: a link that was still there and led to a regular
    // file would otherwise pass.
    EXPECT_TRUE(S_ISREG(statOf(path, false).st_mode));
    EXPECT_EQ(slurp(path), "abc");
    EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);
    // Now a regular file with the data: left alone.
    res = WriteFileAtomic(path, "abc", 0640, nullptr);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_FALSE(res->changed);
  }
  EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode)) << "a link's old target must not be touched";
  EXPECT_EQ(statOf(sparse).st_size, off_t{4} << 30);
}

TEST(SameContentTest, ComparesNoMoreThanTheDataAndOneByte) {
  TempDir td;
  spit(td / "abc", "abc");
  ASSERT_EQ(::mkfifo((td / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string label, path, data;
    bool same;
  };
  // "ab" and "abcd" differ from the 3-byte file by size alone, while "abd" has the same size and
  // needs the bytes read. The empty data given for the pipe, device and folder matches a size of
  // 0, so only the check of the file type can make them differ.
  const std::vector<Case> cases = {
      {"same bytes", td / "abc", "abc", true},
      {"same size, other bytes", td / "abc", "abd", false},
      {"shorter data", td / "abc", "ab", false},
      {"longer data", td / "abc", "abcd", false},
      {"a pipe", td / "fifo", "", false},
      {"a device", "/dev/null", "", false},
      {"a folder", td.path(), "", false},
      // Files of the proc file system say they are empty and are not: the
      // byte asked for past the data tells.
      {"more bytes than the stat says", "/proc/self/comm", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = osSameContent(c.path, c.data);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.same);
  }
  // A missing file is an error with its own code and not a plain "differs", so a caller can tell
  // the two apart.
  auto missing = osSameContent(td / "none", "abc");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::is(missing.error(), base::Code::kNotExist)) << missing.error().text();
}

TEST(ReadRegularTest, ReadsRegularFilesOnlyAndDigestsInChunks) {
  TempDir td;
  ASSERT_EQ(::mkfifo((td / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((td / "fifo").c_str(), (td / "link").c_str()), 0);
  // OpenRegular succeeds for all three, because finding something else at the path is an answer
  // and not a failure; regular() tells it apart. ReadRegularFile turns the same answer into an
  // error, as it has no content to return.
  for (const std::string& p : {td / "fifo", td / "link", std::string("/dev/zero")}) {
    auto got = ReadRegularFile(p, 1 << 20);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "read " + p + ": not a regular file");
    auto f = OpenRegular(p);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_FALSE(f->regular());
  }
  // Bigger than one chunk, and not a multiple of it.
  std::string big(200 * 1024 + 7, '\0');
  // The low byte of i * 31 runs 0, 31, 62 and so on, and as 31 is odd it takes all 256 values
  // before repeating. Lost or shifted bytes therefore change the digest, which a constant fill
  // would partly hide.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  spit(td / "big", big);
  auto f = OpenRegular(td / "big");
  ASSERT_TRUE(f.has_value()) << f.error().text();
  ASSERT_TRUE(f->regular());
  EXPECT_EQ(f->st.st_size, static_cast<off_t>(big.size()));
  // DigestFd hashes from the current offset, so it needs the freshly opened descriptor. The read
  // further down opens the path again and is not affected by the offset left here.
  auto digest = DigestFd(f->fd.get(), td / "big");
  ASSERT_TRUE(digest.has_value()) << digest.error().text();
  EXPECT_EQ(*digest, hexDigest(big));
  // The limit equals the size, 204807 bytes, which checks that a file of exactly the limit is
  // still accepted.
  auto read = ReadRegularFile(td / "big", big.size());
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, big);
}

// A folder compares as different, so the whole temporary file is prepared before the rename is
// refused. The test therefore also covers cleaning up after a real rename failure.
TEST(WriteFileAtomicTest, DirectoryAtTargetFailsAtRenameAndIsKept) {
  TempDir td;
  const std::string path = td / "cert.pem";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  std::string tmpName;
  Replace ct(createTemp, [&](const std::string& d, const std::string& pattern) {
    auto f = osCreateTemp(d, pattern);
    if (f) tmpName = (*f)->Name();
    return f;
  });
  auto res = WriteFileAtomic(path, "abc", 0644, nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "rename temp -> " + path + ": rename " + tmpName + " " + path + ": is a directory");
  EXPECT_TRUE(S_ISDIR(statOf(path).st_mode));
  EXPECT_THAT(leftoverTemps(td.path()), ::testing::IsEmpty());
}

TEST(WriteFileAtomicTest, FileInTheWayOfTheDirectory) {
  TempDir td;
  spit(td / "file", "x");
  auto res = WriteFileAtomic(td / "file/sub/cert.pem", "abc", 0644, nullptr);
  ASSERT_FALSE(res.has_value());
  // The outer label names the directory that was asked for, and the inner error names the parent
  // that is in the way. The `/` joins bind tighter than `+`, so each path is built before it is
  // added to the text.
  EXPECT_EQ(res.error().text(), "mkdir " + td / "file/sub" + ": mkdir " + td / "file" + ": not a directory");
}

TEST(WriteFileAtomicTest, PathWithoutDirectoryUsesWorkingDirectory) {
  TempDir td;
  ScopedCwd cwd(td.path());
  std::string tempDir;
  std::string pattern;
  Replace ct(createTemp, [&](const std::string& d, const std::string& p) {
    tempDir = d;
    pattern = p;
    return osCreateTemp(d, p);
  });
  auto res = WriteFileAtomic("plain.pem", "abc", 0644, nullptr);
  ASSERT_TRUE(res.has_value()) << res.error().text();
  // The directory handed over is "." and not an empty string, which would turn the temporary path
  // into one below the root.
  EXPECT_EQ(tempDir, ".");
  EXPECT_EQ(pattern, ".tmp-qvl-*");
  EXPECT_EQ(slurp(td / "plain.pem"), "abc");
  EXPECT_THAT(leftoverTemps(td.path()), ::testing::IsEmpty());
}

TEST(CreateTempTest, ExclusiveNameDrawsAgainOnCollision) {
  TempDir td;
  spit(td / ".tmp-qvl-7", "someone else's");
  // The first two draws hit the existing file and the third is free, so `next` must end at 3.
  // Using at() makes a further draw throw instead of reading past the list.
  std::vector<uint32_t> draws{7, 7, 8};
  size_t next = 0;
  Replace nr(nextRandom, [&] { return draws.at(next++); });
  auto f = osCreateTemp(td.path(), ".tmp-qvl-*");
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ((*f)->Name(), td / ".tmp-qvl-8");
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(slurp(td / ".tmp-qvl-7"), "someone else's");
  EXPECT_EQ(statOf(td / ".tmp-qvl-8").st_mode & 07777, 0600u) << "created owner-only";

  // The temporary file is close-on-exec, so no child inherits it.
  int flags = -1;
  // Finds the descriptor by the path its /proc link leads to. The error_code overload keeps an
  // entry that cannot be read from throwing.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == td / ".tmp-qvl-8") {
      flags = ::fcntl(std::stoi(e.path().filename().string()), F_GETFD);
    }
  }
  // This has to be checked along with the flag: -1 has every bit set, so the test for FD_CLOEXEC
  // alone would pass even if no descriptor had been found.
  EXPECT_NE(flags, -1);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  ASSERT_TRUE((*f)->Close().has_value());
  // A closed descriptor's number can be given out again at once, so a second close must be refused
  // by the object and not passed to the system, where it could close someone else's file.
  auto again = (*f)->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "close " + td / ".tmp-qvl-8" + ": file already closed");
}

TEST(PlatformOpsTest, FailuresNamePathAndCondition) {
  TempDir td;
  const std::string missing = td / "missing";
  auto r = osReadFile(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "open " + missing + ": no such file or directory");
  // Wrapping adds text in front but must keep the code, since callers test for the condition after
  // several layers of labels.
  EXPECT_TRUE(base::is(base::wrap("outer", r.error()), base::Code::kNotExist));

  // Opening a folder for reading succeeds and only the read fails, hence "read" and not "open" in
  // the message.
  auto d = osReadFile(td.path());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text(), "read " + td.path() + ": is a directory");

  auto o = osOpenDir(missing);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().text(), "open " + missing + ": no such file or directory");

  // 1 << 40 does not fit a 32-bit user id, and cutting it down would leave 0, which is root.
  // Descriptor -1 would give "bad file descriptor" if the call reached the system, so "invalid
  // argument" shows that the value was refused beforehand.
  auto c = osChownFile(-1, td.path(), int64_t{1} << 40, 0);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "chown " + td.path() + ": invalid argument");
}

// A user who can write the target's folder swaps the temporary name for a link
// to a file it must not reach, while the writer runs as root. Mode and owner go
// to the writer's own open file, never through the name, so the linked file
// keeps its mode, owner and content however often the swap lands.
TEST(WriteFileAtomicTest, LinkSwappedForTheTemporaryNameNeverRedirectsModeOrOwner) {
  TempDir td;
  const std::string victim = td / "secret";
  spit(victim, "root only");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  const struct stat before = statOf(victim);
  const std::string folder = td / "certs";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  const std::string bait = td / "bait";

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // The thread works only with system calls and the two atomics. It does not touch the operation
  // values, which the writer on the main thread is reading meanwhile.
  std::thread attacker([&] {
    while (!stop.load()) {
      DIR* d = ::opendir(folder.c_str());
      if (d == nullptr) continue;
      while (dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name).starts_with(".tmp-qvl-")) {
          (void)::symlink(victim.c_str(), bait.c_str());
          // Rename puts the link in place of the temporary name in one step, so there is no moment
          // without an entry. If the bait is left from a failed attempt, the symlink call fails
          // but the old bait still leads to the same file.
          if (::rename(bait.c_str(), (folder + "/" + e->d_name).c_str()) == 0) swaps.fetch_add(1);
        }
      }
      ::closedir(d);
    }
  });

  Ownership other{4321, 8765};
  // Only root may give files away, so without it the ownership step is left out and the race
  // covers the mode alone.
  const Ownership* own = ::geteuid() == 0 ? &other : nullptr;
  // Stops after 25 swaps and gives up after 4000 rounds, so a slow machine cannot keep it running
  // for ever. The text carries the round number because equal content would skip the temporary
  // file. Results are ignored, since a swap may make single writes fail.
  for (int i = 0; i < 4000 && swaps.load() < 25; ++i) {
    // The target may have become the attacker's link; the writer then replaces
    // the link itself and never writes through it.
    (void)WriteFileAtomic(folder + "/cert.pem", "round " + std::to_string(i), 0644, own);
  }
  // The flag must be set before join, or the thread never ends. Both come before the first ASSERT,
  // because returning from the test with a joinable thread would terminate the process.
  stop = true;
  attacker.join();

  ASSERT_GT(swaps.load(), 0) << "the race never landed; the test proved nothing";
  const struct stat after = statOf(victim);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(slurp(victim), "root only");
}

// The same swap landed at the worst moment every time: right before the mode
// and right before the owner are set.
TEST(WriteFileAtomicTest, LinkSwappedRightBeforeModeOrOwnerChangesNothingElse) {
  for (bool beforeChown : {false, true}) {
    SCOPED_TRACE(beforeChown ? "before chown" : "before chmod");
    TempDir td;
    const std::string victim = td.write("secret", "root only");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const struct stat before = statOf(victim);
    // Removes the name and puts a link to the victim there. The writer's descriptor still refers
    // to the unlinked file, so a call through the descriptor and a call through the name would now
    // reach different files.
    auto swap = [&](const std::string& tmp) {
      ASSERT_EQ(::unlink(tmp.c_str()), 0);
      ASSERT_EQ(::symlink(victim.c_str(), tmp.c_str()), 0);
    };
    Replace cm(chmodFile, [&](int fd, const std::string& name, uint32_t mode) {
      if (!beforeChown) swap(name);
      return osChmodFile(fd, name, mode);
    });
    Replace co(chownFile, [&](int fd, const std::string& name, int64_t uid, int64_t gid) {
      if (beforeChown) swap(name);
      return osChownFile(fd, name, uid, gid);
    });
    // Without root the owner is the test's own user and group, which the system allows, so the
    // chown step still runs. With root the foreign ids would show on the victim if the call went
    // through the name.
    Ownership other{::geteuid() == 0 ? 4321 : static_cast<int64_t>(::geteuid()),
                    ::geteuid() == 0 ? 8765 : static_cast<int64_t>(::getegid())};
    auto res = WriteFileAtomic(td / "cert.pem", "new", 0644, &other);
    ASSERT_TRUE(res.has_value()) << res.error().text();
    const struct stat after = statOf(victim);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(slurp(victim), "root only");
  }
}

TEST(DirNameTest, Table) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The last element is cut off first and the rest cleaned as text, without asking the file
  // system: "/a/./b/../c/cert.pem" leaves "/a/./b/../c", which becomes "/a/c". In "a/b/" the
  // element after the final slash is empty, so "a/b" remains. A leading ".." has nothing to cancel
  // and stays.
  for (const Case& tc : {Case{"cert.pem", "."}, Case{"/cert.pem", "/"}, Case{"/etc/ssl/cert.pem", "/etc/ssl"},
                         Case{"a//b///c", "a/b"}, Case{"./cert.pem", "."},
                         Case{"/a/./b/../c/cert.pem", "/a/c"}, Case{"../cert.pem", ".."}, Case{"a/b/", "a/b"},
                         Case{"", "."}}) {
    EXPECT_EQ(dirName(tc.path), tc.want) << tc.path;
  }
}

}  // namespace
}  // namespace quorvalin::fsatomic
