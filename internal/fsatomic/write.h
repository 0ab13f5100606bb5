// Atomic, content-checked replacement of one file.
//
// WriteFileAtomic gives a reader of the target path either the complete old
// content or the complete new content, never a partial file: the data goes to a
// temporary file in the target's directory, which receives its mode and owner,
// is flushed, and is then renamed over the target; the directory is flushed
// last. A target that already holds the data is left alone.
//
// Every file-system touch goes through the operation values below so a test can
// replace one for a scope (base::Replace). The program itself never assigns them.
// The writer keeps no state between calls and is safe to call from several
// threads as long as no operation value is being replaced at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorvalin::fsatomic {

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

// The writer's view of its temporary file. Destroying it closes the descriptor
// when Close has not been called.
class tempFile {
 public:
  virtual ~tempFile() = default;
  // Closes the handle; a second call fails.
  [[nodiscard]] virtual base::Status Close() = 0;
  // The full path of the file.
  [[nodiscard]] virtual std::string Name() const = 0;
  // Flushes data and metadata to stable storage.
  [[nodiscard]] virtual base::Status Sync() = 0;
  // Writes all of `data`, retrying interrupted and short writes; returns the
  // count written.
  [[nodiscard]] virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// The writer's view of an opened directory. Destroying it closes the descriptor
// when Close has not been called.
class syncer {
 public:
  virtual ~syncer() = default;
  [[nodiscard]] virtual base::Status Close() = 0;
  [[nodiscard]] virtual base::Status Sync() = 0;
};

// Replaceable operations, each initialised to the platform operation of the same
// name below.
using ReadFileFn = std::function<base::Result<std::string>(const std::string& path)>;
using MkdirAllFn = std::function<base::Status(const std::string& path, uint32_t mode)>;
using CreateTempFn =
    std::function<base::Result<std::unique_ptr<tempFile>>(const std::string& dir, const std::string& pattern)>;
using RemoveFileFn = std::function<base::Status(const std::string& path)>;
using ChmodFileFn = std::function<base::Status(const std::string& path, uint32_t mode)>;
using ChownFileFn = std::function<base::Status(const std::string& path, int64_t uid, int64_t gid)>;
using RenameFileFn = std::function<base::Status(const std::string& from, const std::string& to)>;
using OpenDirFn = std::function<base::Result<std::unique_ptr<syncer>>(const std::string& path)>;

extern ReadFileFn readFile;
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
// Creates a directory and every missing parent with `mode` (less the umask);
// success when it exists already.
[[nodiscard]] base::Status osMkdirAll(const std::string& path, uint32_t mode);
// Creates a new file exclusively (mode 0600 less the umask, close-on-exec) in
// `dir`, named by `pattern` with its last "*" replaced by a decimal number from
// nextRandom; another number is drawn while the name is taken.
[[nodiscard]] base::Result<std::unique_ptr<tempFile>> osCreateTemp(const std::string& dir, const std::string& pattern);
[[nodiscard]] base::Status osRemoveFile(const std::string& path);
[[nodiscard]] base::Status osChmodFile(const std::string& path, uint32_t mode);
[[nodiscard]] base::Status osChownFile(const std::string& path, int64_t uid, int64_t gid);
[[nodiscard]] base::Status osRenameFile(const std::string& from, const std::string& to);
// Opens a directory read-only.
[[nodiscard]] base::Result<std::unique_ptr<syncer>> osOpenDir(const std::string& path);

// The directory part of a path: the last element removed and the rest cleaned
// lexically; "." when there is none.
[[nodiscard]] std::string dirName(std::string_view path);

}  // namespace quorvalin::fsatomic
