/*
 * Puts new content at a path by way of a temporary file in the same directory, and leaves the
 * target alone when it already holds the same bytes. PrepareFileAtomic hashes and compares the
 * data, makes the directory and has prepareViaTemp build the temporary file; WriteFileAtomic then
 * commits the result, which renames it over the target and flushes the directory. Both reach the
 * file system through replaceable function variables whose defaults are mostly the os functions
 * here. Those variables are shared without a lock, so none may be swapped while a write is
 * running.
 */
#include "internal/fsatomic/write.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/random.h"
#include "internal/fsatomic/viatemp.h"

namespace quorvalin::fsatomic {

namespace {

// How often createTemp draws another number before giving up on collisions.
constexpr int kCreateTempTries = 10000;

// Returns 0 or the error number itself, so callers need not read errno afterwards.
int fsyncRetry(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// A descriptor with the name its errors carry; the temporary file and the
// directory handle close and sync it the same way.
class NamedFd {
 public:
  NamedFd(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  int get() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  base::Status close() {
    // A second close is reported instead of reaching the kernel, where the same number may by then
    // belong to another open file.
    if (fd_.get() < 0) return base::fail(base::Error("close " + name_ + ": file already closed"));
    if (int err = fd_.close(); err != 0) return base::fail(base::sysError("close " + name_, err));
    return {};
  }
  base::Status sync() {
    if (fd_.get() < 0) return base::fail(base::Error("sync " + name_ + ": file already closed"));
    if (int err = fsyncRetry(fd_.get()); err != 0) return base::fail(base::sysError("sync " + name_, err));
    return {};
  }

 private:
  base::Fd fd_;
  std::string name_;
};

// prepareViaTemp drives this in a fixed order: Write, mode and owner through Fd, Sync, Close. The
// name stays readable after Close because it is stored apart from the descriptor.
class OSTempFile final : public TempFile {
 public:
  OSTempFile(int fd, std::string name) : file_(fd, std::move(name)) {}

  base::Status Close() override { return file_.close(); }
  std::string Name() const override { return file_.name(); }
  base::Status Sync() override { return file_.sync(); }
  // All or nothing: success reports the full size, so the "short write" branch in prepareViaTemp
  // can only be reached with another TempFile implementation.
  base::Result<size_t> Write(std::string_view data) override {
    if (file_.get() < 0) return base::fail(base::Error("write " + file_.name() + ": file already closed"));
    if (auto st = base::writeAll(file_.get(), data, file_.name()); !st) return base::fail(st.error());
    return data.size();
  }
  int Fd() const override { return file_.get(); }

 private:
  NamedFd file_;
};

// Flushing a directory is what makes a rename inside it survive a crash; the file's own sync does
// not cover its name.
class OSDir final : public Syncer {
 public:
  OSDir(int fd, std::string name) : dir_(fd, std::move(name)) {}
  base::Status Close() override { return dir_.close(); }
  base::Status Sync() override { return dir_.sync(); }

 private:
  NamedFd dir_;
};

// Keeps the upper 32 bits, so a temporary name gets one to ten decimal digits, the form
// RemoveLeftoverTemps recognises after the prefix.
uint32_t platformRandom() { return static_cast<uint32_t>(base::Random64() >> 32); }

}  // namespace

namespace {

// Two digits per byte, high half first, with leading zeros kept: 0x0a becomes "0a", and a SHA-256
// digest is 64 characters long.
std::string hexOf(const unsigned char* md, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

// SHA-256 fetched once: with EVP_sha256() every digest looks the
// implementation up in OpenSSL's tables again.
const EVP_MD* sha256() {
  // Initialised once even when threads race here, and held until the process ends. A failed fetch
  // is remembered too, and every later call then falls back to EVP_sha256().
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

// An empty result means failure and can't be mistaken for a digest, since even empty data hashes
// to 64 characters.
std::string hexDigest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest with SHA-256 only fails on allocation failure inside OpenSSL.
  if (EVP_Digest(data.data(), data.size(), md, &len, sha256(), nullptr) != 1) return {};
  return hexOf(md, len);
}

// Hashes from the descriptor's current offset to the end of the file, so a caller wanting the
// whole file must be at its start. The descriptor is neither rewound nor closed.
base::Result<std::string> DigestFd(int fd, const std::string& name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256(), nullptr) != 1) {
    return base::fail(base::Error("sha256: digest failed"));
  }
  // A fixed buffer: a file of any size costs the same memory.
  constexpr size_t kChunk = 64 * 1024;
  auto buf = std::make_unique<char[]>(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("read " + name, errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) {
      return base::fail(base::Error("sha256: digest failed"));
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return base::fail(base::Error("sha256: digest failed"));
  return hexOf(md, len);
}

namespace {

// Whether cleaning would leave path as it is: no empty, "." or ".." element
// and no trailing slash. Configured paths nearly always are.
bool alreadyClean(std::string_view path) {
  // The root is the one clean path that ends in a slash, so it has to pass before the trailing
  // slash test.
  if (path == "/") return true;
  if (path.empty() || path.back() == '/') return false;
  // A leading slash is skipped because the empty text before it marks the root. In "/a//b" the
  // elements are "a" and then an empty one, which ends the scan with false.
  for (size_t i = path.front() == '/' ? 1 : 0; i <= path.size();) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view elem = path.substr(i, end - i);
    // ".." is refused even where cleaning would keep it, as in "../a"; that only sends the path
    // through the slower pass.
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = end + 1;
  }
  return true;
}

// Lexical clean of a slash-separated path: repeated slashes, "." elements and
// ".." after a named element removed; "" becomes ".".
std::string cleanFilePath(std::string_view path) {
  if (alreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Kept ".." elements sit at the front of parts, so more parts than dotdots means the last
      // one is a name that can be cancelled. "a/../../b" drops "a", keeps the second ".." and ends
      // as "../b"; in a rooted path the surplus ".." vanishes, so "/../a" becomes "/a".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached when every element of a relative path cancelled out, as in "a/..".
  if (out.empty()) out = ".";
  return out;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Without follow, a link to a directory does not count as one. A failed lookup counts as no
// directory.
bool isDir(const std::string& path, bool follow) {
  struct stat st{};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Calls go through these variables each time, so a replacement takes effect from the next call on.
SameContentFn sameContent = osSameContent;
MkdirAllFn mkdirAll = osMkdirAll;
CreateTempFn createTemp = osCreateTemp;
RemoveFileFn removeFile = osRemoveFile;
ChmodFileFn chmodFile = osChmodFile;
ChownFileFn chownFile = osChownFile;
RenameFileFn renameFile = osRenameFile;
OpenDirFn openDir = osOpenDir;
std::function<uint32_t()> nextRandom = platformRandom;

// "a/b" gives "a", "/x" gives "/", "x" gives "." and "a//b" gives "a". The result is never empty,
// which joinPath relies on: an empty directory there would yield a name in the root.
std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  const std::string_view parent = path.substr(0, slash == 0 ? 1 : slash);
  if (alreadyClean(parent)) return std::string(parent);
  return cleanFilePath(path.substr(0, slash + 1));
}

base::Result<std::string> osReadFile(const std::string& path) { return base::readWholeFile(path); }

// Recurses up to the nearest existing ancestor, then creates directories on the way back down. The
// mode applies to the newly made ones, less the umask; existing ones keep theirs. A link to a
// directory is accepted, as stat follows it.
base::Status osMkdirAll(const std::string& path, uint32_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(base::sysError("mkdir " + path, ENOTDIR));
  }
  // Make the parent first: strip trailing slashes, then the last element.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  // For "/a/b" start is 3 and the parent is "/a"; for "/a" it is 1 and for "a" it is 0, where no
  // parent is left to make.
  if (start > 1) {
    if (auto st2 = osMkdirAll(path.substr(0, start - 1), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved first because the lstat in isDir may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile; "a/." and the like also land here.
    if (isDir(path, false)) return {};
    return base::fail(base::sysError("mkdir " + path, err));
  }
  return {};
}

// The random number replaces the last "*" of the pattern, or is appended when there is none:
// "x-*.tmp" may become "x-123.tmp".
base::Result<std::unique_ptr<TempFile>> osCreateTemp(const std::string& dir, const std::string& pattern) {
  if (pattern.find('/') != std::string::npos) {
    return base::fail(base::Error("createtemp " + pattern + ": pattern contains path separator"));
  }
  std::string prefix = pattern;
  std::string suffix;
  if (size_t star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  prefix = joinPath(dir, prefix);
  for (int attempt = 0; attempt < kCreateTempTries; ++attempt) {
    std::string name = prefix + std::to_string(nextRandom()) + suffix;
    // O_EXCL already refuses a name that exists, links included; O_NOFOLLOW
    // says so twice for a reader of this line.
    int fd = base::openRetry(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<TempFile>(std::make_unique<OSTempFile>(fd, std::move(name)));
    // Only a name collision is worth another number; an error such as a missing directory would
    // repeat on each try.
    if (errno != EEXIST) return base::fail(base::sysError("open " + name, errno));
  }
  return base::fail(base::sysError("createtemp " + prefix + "*" + suffix, EEXIST));
}

base::Status osRemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::fail(base::sysError("remove " + path, errno));
  return {};
}

// fchmod ignores the umask, so the file gets exactly these bits. The name serves the error text
// alone.
base::Status osChmodFile(int fd, const std::string& name, uint32_t mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return base::fail(base::sysError("chmod " + name, errno));
  return {};
}

base::Status osChownFile(int fd, const std::string& name, int64_t uid, int64_t gid) {
  // -1 leaves an id as it is; anything else must fit the platform's id types.
  auto fits = [](int64_t id) { return id >= -1 && id < static_cast<int64_t>(UINT32_MAX); };
  // Checked before the casts, which would wrap: 4294967296 would turn into id 0, which is root.
  // 4294967295 is refused as well, because in 32 bits it equals -1 and would silently leave the id
  // unchanged.
  if (!fits(uid) || !fits(gid)) return base::fail(base::sysError("chown " + name, EINVAL));
  if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return base::fail(base::sysError("chown " + name, errno));
  }
  return {};
}

// Replaces an existing target in one step, and a link at the target is itself replaced, not
// followed. Both paths must be on one file system, which is why the temporary file is made in the
// target's directory.
base::Status osRenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::fail(base::sysError("rename " + from + " " + to, errno));
  return {};
}

base::Result<std::unique_ptr<Syncer>> osOpenDir(const std::string& path) {
  int fd = base::openRetry(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("open " + path, errno));
  return std::unique_ptr<Syncer>(std::make_unique<OSDir>(fd, path));
}

base::Status syncDir(const std::string& dir) { return syncDirWith(openDir, dir); }

namespace {

// A PendingFile keeps a pointer to this object until it is renamed or destroyed, so it needs
// static lifetime. Its members refer to the variables above and hold no copies, so replacements
// are seen here as well.
const WriteOps kOps{createTemp, removeFile, chmodFile, &chownFile, renameFile, openDir};

// The returned struct is gone once prepareViaTemp returns, yet the pending file still uses the
// rename and directory labels. String literals outlive it; a text built here would not if only a
// view of it were kept.
WriteLabels labelsFor(const std::string& dir) {
  return WriteLabels{
      .tempPrefix = kTempPrefix,
      .createTemp = "create temp in " + dir,
      .write = "write temp",
      .sync = "sync temp",
      .close = "close temp",
      .chmod = "chmod temp",
      .chown = "chown temp",
      .renameTo = "rename temp -> ",
      .syncDir = "sync dir ",
  };
}

}  // namespace

// No pending file in the result means the target already had these bytes; its mode and owner are
// then neither compared nor changed. Otherwise the target stays untouched until Commit, and
// dropping the result removes the temporary file.
base::Result<Prepared> PrepareFileAtomic(const std::string& path, std::string_view data, uint32_t mode,
                                         const Ownership* ownership) {
  // Hashing comes first, so a digest failure leaves the disk as it was.
  std::string digest = hexDigest(data);
  if (digest.empty()) return base::fail(base::Error("sha256: digest failed"));

  // An unreadable target, or anything but a regular file, simply counts as
  // different: the rename below replaces it.
  if (auto same = sameContent(path, data); same && *same) {
    return Prepared{std::move(digest), std::nullopt};
  }

  const std::string dir = dirName(path);
  // The directory must exist before the temporary file can be created in it.
  if (auto st = mkdirAll(dir, 0755); !st) return base::fail(base::wrap("mkdir " + dir, st.error()));
  auto pending = prepareViaTemp(kOps, labelsFor(dir), dir, path, data, mode, ownership);
  if (!pending) return base::fail(pending.error());
  return Prepared{std::move(digest), std::move(*pending)};
}

// The flag in the result tells whether the file was replaced; the digest is filled in either way.
base::Result<WriteResult> WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode,
                                          const Ownership* ownership) {
  auto prepared = PrepareFileAtomic(path, data, mode, ownership);
  if (!prepared) return base::fail(prepared.error());
  if (!prepared->pending) return WriteResult{false, std::move(prepared->digest)};
  // An error here does not prove the old content is still in place: when the rename succeeds and
  // the directory flush fails, the target already holds the new data.
  if (auto st = prepared->pending->Commit(); !st) return base::fail(st.error());
  return WriteResult{true, std::move(prepared->digest)};
}

}  // namespace quorvalin::fsatomic
