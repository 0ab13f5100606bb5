// Atomic, content-checked replacement of one file.
//
// WriteFileAtomic gives a reader of the target path either the complete old
// content or the complete new content, never a partial file: the data goes to a
// temporary file in the target's directory, which receives its mode and owner
// through its descriptor, is flushed, and is then renamed over the target; the
// directory is flushed last. A target that already holds the data is left alone.
// PrepareFileAtomic stops before the rename, so a caller can prepare several
// files and replace them one right after the other, or none at all.
//
// Every file-system touch goes through the operation values below so a test can
// replace one for a scope (base::Replace). The program itself never assigns them.
// The writer keeps no state between calls and is safe to call from several
// threads as long as no operation value is being replaced at the same time.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace quorvalin::fsatomic {

struct WriteOps;

// The numeric owner and group a written file receives.
struct Ownership {
  int64_t UID = 0;
  int64_t GID = 0;
};

struct WriteResult {
  // True only when this call replaced the target.
  bool changed = false;
  // SHA-256 of the data as 64 lowercase hexadecimal digits.
  std::string digest;
};

// Replaces the content of `path` with `data`, unless the file (followed through
// a symbolic link) already holds exactly that data, in which case nothing at all
// is touched: no directory, temporary file, mode, owner or time. Otherwise missing
// parent directories are created (0755 less the umask), and the new file gets
// `mode & 0777` whatever the umask and, when `ownership` is not nullptr, its UID
// and GID. Returns {changed, digest} or the wrapped cause of the failed step, for
// example "mkdir DIR: ...", "write temp: ...", "rename temp -> PATH: ...",
// "sync dir DIR: ...". A failed directory flush is reported although the new
// content is already in place.
[[nodiscard]] base::Result<WriteResult> WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode,
                                                        const Ownership* ownership);

// A complete temporary file with its final mode and owner, flushed to stable
// storage, waiting beside its target. Destroying it before Rename succeeded
// removes the temporary file. Movable, not copyable.
class PendingFile {
 public:
  // `ops` must outlive the pending file; the labels are static texts.
  PendingFile(const WriteOps& ops, std::string_view renameLabel, std::string_view syncDirLabel, std::string dir,
              std::string target, std::string tmpName);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  ~PendingFile();

  const std::string& target() const { return target_; }
  const std::string& dir() const { return dir_; }

  // Renames the temporary file over the target ("rename temp -> PATH: ...").
  [[nodiscard]] base::Status Rename();
  // Flushes the target's directory ("sync dir DIR: ..."). Call after Rename.
  [[nodiscard]] base::Status SyncDir() const;
  // Rename, then SyncDir.
  [[nodiscard]] base::Status Commit();

 private:
  const WriteOps* ops_;
  std::string_view renameLabel_;
  std::string_view syncDirLabel_;
  std::string dir_;
  std::string target_;
  std::string tmpName_;  // empty once renamed or moved from
};

struct Prepared {
  // SHA-256 of the data as 64 lowercase hexadecimal digits.
  std::string digest;
  // The file waiting to be renamed over the target; empty when unchanged.
  std::optional<PendingFile> pending;
};

// Everything WriteFileAtomic does before the rename: the content check, the
// directories and the complete, flushed temporary file with its final mode and
// owner. `pending` is empty when the target already holds the data. Failures
// read as WriteFileAtomic's and leave no temporary file; destroying an
// uncommitted PendingFile removes its temporary file.
[[nodiscard]] base::Result<Prepared> PrepareFileAtomic(const std::string& path, std::string_view data, uint32_t mode,
                                                       const Ownership* ownership);

// SHA-256 of `data` as 64 lowercase hexadecimal digits; empty only when the
// digest could not be computed (an allocation failure inside OpenSSL).
[[nodiscard]] std::string hexDigest(std::string_view data);

// Target paths are only ever read through the helpers below. A target may be
// anything a user with access to its folder put there: a named pipe would block
// a plain open or read for ever, a device or a huge sparse file would feed a
// reader without end. So a path is stat'ed first and only a regular file is
// opened, without blocking and without becoming a controlling terminal; the
// open descriptor is stat'ed again, since the path may have changed meanwhile.

// What is at a path: a regular file opened for reading with the stat of its
// descriptor, or (fd -1) the stat of whatever else is there, never opened.
struct RegularFile {
  base::Fd fd;
  struct stat st {};
  bool regular() const { return fd.get() >= 0; }
};

// Opens the file at `path` (followed through links) when it is a regular file.
// Errors are the stat's and the open's ("stat PATH: ...", "open PATH: ..."),
// so a missing file keeps base::Code::kNotExist.
[[nodiscard]] base::Result<RegularFile> OpenRegular(const std::string& path);

// The whole content of the regular file at `path`, at most `limit` bytes
// (base::readWholeFile's limit error beyond that); anything else at the path
// gives "read PATH: not a regular file".
[[nodiscard]] base::Result<std::string> ReadRegularFile(const std::string& path, size_t limit);

// SHA-256 of an open file's remaining bytes, read in fixed chunks, as 64
// lowercase hexadecimal digits ("read NAME: ..." on a failed read).
[[nodiscard]] base::Result<std::string> DigestFd(int fd, const std::string& name);

// The prefix of the writer's temporary names; digits follow it.
inline constexpr std::string_view kTempPrefix = ".tmp-qvl-";

// What a sweep of leftover temporary files did in one directory.
struct SweepResult {
  std::vector<std::string> removed;  // full paths
  std::vector<base::Error> errors;   // files that matched but could not be removed
};

// Removes the temporary files a killed writer left in `dir`: entries named
// exactly `prefix` followed by one or more decimal digits that are regular files
// (a link of that name is left alone and never followed). A directory that
// cannot be opened is no error: there is nothing of ours in it to remove.
[[nodiscard]] SweepResult RemoveLeftoverTemps(const std::string& dir, std::string_view prefix);

// The writer's view of its temporary file. Destroying it closes the descriptor
// when Close has not been called.
class TempFile {
 public:
  virtual ~TempFile() = default;
  // Closes the handle; a second call fails.
  [[nodiscard]] virtual base::Status Close() = 0;
  // The full path of the file.
  [[nodiscard]] virtual std::string Name() const = 0;
  // Flushes data and metadata to stable storage.
  [[nodiscard]] virtual base::Status Sync() = 0;
  // Writes all of `data`, retrying interrupted and short writes; returns the
  // count written.
  [[nodiscard]] virtual base::Result<size_t> Write(std::string_view data) = 0;
  // The open descriptor, or -1 once closed; mode and owner are set through it.
  [[nodiscard]] virtual int Fd() const = 0;
};

// The writer's view of an opened directory. Destroying it closes the descriptor
// when Close has not been called.
class Syncer {
 public:
  virtual ~Syncer() = default;
  [[nodiscard]] virtual base::Status Close() = 0;
  [[nodiscard]] virtual base::Status Sync() = 0;
};

// Replaceable operations, each initialised to the platform operation of the same
// name below.
using ReadFileFn = std::function<base::Result<std::string>(const std::string& path)>;
// Whether the file at `path` holds exactly `data` (see osSameContent).
using SameContentFn = std::function<base::Result<bool>(const std::string& path, std::string_view data)>;
using MkdirAllFn = std::function<base::Status(const std::string& path, uint32_t mode)>;
using CreateTempFn =
    std::function<base::Result<std::unique_ptr<TempFile>>(const std::string& dir, const std::string& pattern)>;
using RemoveFileFn = std::function<base::Status(const std::string& path)>;
// Mode and owner are set on the temporary file's open descriptor; `name` only
// labels the error.
using ChmodFileFn = std::function<base::Status(int fd, const std::string& name, uint32_t mode)>;
using ChownFileFn = std::function<base::Status(int fd, const std::string& name, int64_t uid, int64_t gid)>;
using RenameFileFn = std::function<base::Status(const std::string& from, const std::string& to)>;
using OpenDirFn = std::function<base::Result<std::unique_ptr<Syncer>>(const std::string& path)>;

extern SameContentFn sameContent;
extern MkdirAllFn mkdirAll;
extern CreateTempFn createTemp;
extern RemoveFileFn removeFile;
extern ChmodFileFn chmodFile;
extern ChownFileFn chownFile;
extern RenameFileFn renameFile;
extern OpenDirFn openDir;
// The source of the decimal part of temporary names (uniform 32-bit numbers).
extern std::function<uint32_t()> nextRandom;

// Opens `dir` with openDir and flushes it: the open error is returned unchanged,
// the flush error as it is; the handle is closed afterwards on every path.
[[nodiscard]] base::Status syncDir(const std::string& dir);

// The platform operations, also used by the state file's writer. Their failures
// read "op path: cause" ("open /x: permission denied", "mkdir /x: not a
// directory"), so conditions such as base::Code::kNotExist stay recognisable.
//
// Reads a whole file.
[[nodiscard]] base::Result<std::string> osReadFile(const std::string& path);
// Compares the file at `path`, followed through links, with `data`: a file of
// another size, or one that is not a regular file, differs without a byte read;
// otherwise at most data.size() + 1 bytes are read. Errors are those of the
// stat and the open ("stat PATH: ...", "open PATH: ...", "read PATH: ...").
[[nodiscard]] base::Result<bool> osSameContent(const std::string& path, std::string_view data);
// Creates a directory and every missing parent with `mode` (less the umask);
// success when it exists already.
[[nodiscard]] base::Status osMkdirAll(const std::string& path, uint32_t mode);
// Creates a new file exclusively (mode 0600 less the umask, close-on-exec) in
// `dir`, named by `pattern` with its last "*" replaced by a decimal number from
// nextRandom; another number is drawn while the name is taken. A link or any
// other entry already at the name counts as taken and is never opened.
[[nodiscard]] base::Result<std::unique_ptr<TempFile>> osCreateTemp(const std::string& dir, const std::string& pattern);
[[nodiscard]] base::Status osRemoveFile(const std::string& path);
// fchmod(2) and fchown(2); failures read "chmod NAME: cause", "chown NAME: cause".
[[nodiscard]] base::Status osChmodFile(int fd, const std::string& name, uint32_t mode);
[[nodiscard]] base::Status osChownFile(int fd, const std::string& name, int64_t uid, int64_t gid);
[[nodiscard]] base::Status osRenameFile(const std::string& from, const std::string& to);
// Opens a directory read-only.
[[nodiscard]] base::Result<std::unique_ptr<Syncer>> osOpenDir(const std::string& path);

// The directory part of a path: the last element removed and the rest cleaned
// lexically; "." when there is none.
[[nodiscard]] std::string dirName(std::string_view path);

}  // namespace quorvalin::fsatomic

