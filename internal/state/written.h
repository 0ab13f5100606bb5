// The record of what the daemon last wrote at each target path, kept in a file
// of its own beside the state file (the state file's bytes are fixed and other
// tools read them): a header line, then one line per file with the SHA-256 of
// its bytes, its mode (octal), owner, group, device, inode, size,
// modification and change times in nanoseconds, and its path to the end of
// the line. A record of the first layout, without the change time, is still
// read: its files are digested once more and recorded anew.
//
// It lets a poll tell with one stat per file that a file is still what was
// written: the identity (device, inode, size, modification and change time),
// mode and owner match the record. Only when they do not is the file read and its
// digest compared. Losing the file costs one pass that learns the files as
// they stand, never a wrong write.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/base/error.h"

namespace quorvalin::state {

struct WrittenFile {
  std::string Digest;  // SHA-256 of the bytes, 64 lowercase hexadecimal digits
  uint32_t Mode = 0;   // permission bits
  int64_t UID = 0;
  int64_t GID = 0;
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  int64_t CtimeNs = 0;  // -1 when the record did not keep it (matches no file)

  friend bool operator==(const WrittenFile&, const WrittenFile&) = default;
};

struct Written {
  // Target path -> what is known to be there.
  std::map<std::string, WrittenFile> Files;

  // Replaces the file at `path` (mode 0600) through the state file's writer.
  [[nodiscard]] base::Status Save(const std::string& path) const;

  friend bool operator==(const Written&, const Written&) = default;
};

// The record's path for a state file: "STATE.written" in the same folder.
[[nodiscard]] std::string WrittenPath(const std::string& statePath);

// Reads the record at `path`. A missing file gives an empty record; other
// failures read "read written-files record PATH: ..." or "decode written-files
// record PATH: ...".
[[nodiscard]] base::Result<Written> LoadWritten(const std::string& path);

// The file's bytes for `w`.
[[nodiscard]] std::string encodeWritten(const Written& w);

}  // namespace quorvalin::state
