// The replace-by-rename sequence shared by the certificate writer and the state
// file: a temporary file beside the target is written, given its final mode and
// owner through its open descriptor, flushed and closed, then renamed over the
// target, and the directory is flushed last.
//
// Each caller keeps its own replaceable operations and its own message texts and
// passes them in; the sequence itself exists once, here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fsatomic/write.h"

namespace quorvalin::fsatomic {

// The operation slots a write goes through. They are held by reference, so a
// test's base::Replace on the caller's slot reaches the sequence.
struct WriteOps {
  const CreateTempFn& createTemp;
  const RemoveFileFn& removeFile;
  const ChmodFileFn& chmodFile;
  const ChownFileFn* chownFile;  // nullptr: this caller never sets an owner
  const RenameFileFn& renameFile;
  const OpenDirFn& openDir;
};

// The context phrase put in front of each step's failure ("write temp: ...").
struct WriteLabels {
  std::string_view tempPrefix;  // start of the temporary name (the caller's kTempPrefix); digits follow
  std::string createTemp;       // the whole phrase, e.g. "create temp in DIR"
  std::string_view write;
  std::string_view sync;
  std::string_view close;
  std::string_view chmod;
  std::string_view chown;
  std::string_view renameTo;    // followed by the target path; a static text
  std::string_view syncDir;     // followed by the directory; a static text
};

// Writes `data` to a new temporary file in `dir` (which must exist) and gives it
// `mode & 0777` and, when `ownership` is set, its owner and group, all through
// the open descriptor, so a name swapped under the writer's feet can never
// redirect the change to another file. Then flushes and closes it. On failure
// the temporary file is closed and removed, and the target is never touched.
[[nodiscard]] base::Result<PendingFile> prepareViaTemp(const WriteOps& ops, const WriteLabels& labels,
                                                       const std::string& dir, const std::string& target,
                                                       std::string_view data, uint32_t mode,
                                                       const Ownership* ownership);

// Opens `dir` with `openDir` and flushes it: the open error is returned
// unchanged, the flush error as it is; the handle is closed on every path.
[[nodiscard]] base::Status syncDirWith(const OpenDirFn& openDir, const std::string& dir);

}  // namespace quorvalin::fsatomic
