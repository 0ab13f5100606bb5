// The record of what the daemon last wrote at each target path, kept in a file
// of its own beside the state file (the state file's bytes are fixed and other
// tools read them): a header line, then one line per file with the SHA-256 of
// its bytes, its mode (octal), owner, group, device, inode, size,
// modification and change times in nanoseconds, and its path to the end of
// the line; then one line per file with "settings", the settings that decided
// its bytes and its path to the end of the line. A record of the first layout,
// without change times and settings, is still read: its files are compared
// once with the record of the current serial and recorded anew.
//
// It lets a poll tell with one stat per file that a file is still what was
// written: the identity (device, inode, size, modification and change time),
// mode and owner match the record. Only when they do not is the file read and
// its digest compared. Losing the file (or a line of it) costs one request per
// entry: the files in place are compared with the record of the current
// serial, never taken as they stand.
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
  // Target path -> the settings that decided its bytes (agent::byteSettings)
  // when they were written or last confirmed. A record of the previous layout
  // has none, which counts as settings that differ.
  std::map<std::string, std::string> Settings;

  // Replaces the file at `path` (mode 0600) through the state file's writer.
  [[nodiscard]] base::Status Save(const std::string& path) const;

  friend bool operator==(const Written&, const Written&) = default;
};

// The record's path for a state file: "STATE.written" in the same folder.
[[nodiscard]] std::string WrittenPath(const std::string& statePath);

// Reads the record at `path`, in this layout or the previous one (no
// settings lines). A missing file gives an empty record; other
// failures read "read written-files record PATH: ..." or "decode written-files
// record PATH: ...".
[[nodiscard]] base::Result<Written> LoadWritten(const std::string& path);

// The file's bytes for `w`.
[[nodiscard]] std::string encodeWritten(const Written& w);

}  // namespace quorvalin::state
