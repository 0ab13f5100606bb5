// Drift: how an entry's files on the host differ from what was last written
// and from what the configuration asks for. Checked on every poll for entries
// whose serial is current, with one stat per file when nothing changed.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agent/files.h"
#include "internal/config/types.h"
#include "internal/fsatomic/write.h"
#include "internal/state/written.h"

namespace quorvalin::agent {

// What differs at one path, as bits.
enum Drift : unsigned {
  kDriftMissing = 1u << 0,  // the file is gone (or cannot be read)
  kDriftContent = 1u << 1,  // it holds other bytes than were written
  kDriftMode = 1u << 2,     // its permission bits are not the configured ones
  kDriftOwner = 1u << 3,    // its owner is not the configured one
  kDriftGroup = 1u << 4,    // its group is not the configured one
  kDriftNewPath = 1u << 5,  // nothing was ever written there (a new path)
};

// "missing", "content", "mode", "owner", "group", "new path", joined by ", ".
[[nodiscard]] std::string driftText(unsigned drift);
// The attributes of a link's target that differ, which are never changed
// through the link: "mode of the link's target, left alone".
[[nodiscard]] std::string linkDriftText(unsigned drift);

// The mode, owner and group a file of an entry must have: the owner and group
// only where the configuration names them.
struct WantedAttrs {
  uint32_t mode = 0;
  std::optional<int64_t> uid;
  std::optional<int64_t> gid;
};

// The attributes fileLayout wants for a file.
[[nodiscard]] WantedAttrs wantedAttrs(const OutputFile& f);

struct FileCheck {
  // The file as the entry wants it (fileLayout with the resolved owner); for a
  // repair that rewrites, with the bytes built from the current serial's record.
  OutputFile file;
  unsigned drift = 0;
  bool link = false;                       // the path is a symbolic link: attributes are left alone
  unsigned linkDrift = 0;                  // a link's target's mode, owner or group that differ: shown only
  std::optional<state::WrittenFile> seen;  // what is there now, when the file could be read
  // A file is there but nothing says its bytes are the entry's: the record
  // has no line for it (lost, broken, or never written) or was made under
  // other settings that decide the bytes. Only the record of the current
  // serial can tell.
  bool unconfirmed = false;
  // Bytes must be written again.
  bool rewrite() const { return (drift & (kDriftMissing | kDriftContent | kDriftNewPath)) != 0; }
};

// Compares the file at `file.path` with its record (nullptr when there is
// none) and the attributes `file` wants. Reads and digests the file only when the stat does not
// match the record and the size does not already tell the bytes apart; only a
// regular file is ever opened, anything else at the path is other content. A
// file with no record that exists is read and digested; whether those are the
// right bytes is for the caller to settle. With `byBytes` false (a format
// whose bytes differ at every build) other bytes than recorded are no drift
// by themselves: the file is read and marked unconfirmed, for its format to
// judge against the record.
[[nodiscard]] FileCheck checkFile(OutputFile file, const state::WrittenFile* recorded, bool byBytes = true);

// What a stat says of a file, with `digest` as its content.
[[nodiscard]] state::WrittenFile writtenFrom(const struct stat& st, std::string digest);

// The checks of an entry's files in layout order, and the files as wanted.
// Resolved owners are kept for the life of the checker, so an
// unchanged poll looks no name up; a failed lookup is made again when asked.
class DriftChecker {
 public:
  explicit DriftChecker(const state::Written& written) : written_(written) {}
  // The entry's files with a path as fileLayout gives them with the resolved
  // owner. When its owner or group does not resolve the ids are left out, so
  // the files are still checked for being missing or changed; ownerLookup
  // says why.
  [[nodiscard]] std::vector<OutputFile> wanted(const config::SSLConfig& entry);
  // The failed lookup of the entry's owner or group, which fails the entry
  // whenever its serial is current (its files' ownership cannot be checked).
  [[nodiscard]] base::Status ownerLookup(const config::SSLConfig& entry);
  // The checks of the entry's files; a file whose record is missing or was
  // made under other byte settings (byteSettings) is marked unconfirmed.
  [[nodiscard]] std::vector<FileCheck> check(const config::SSLConfig& entry);
  [[nodiscard]] const state::Written& written() const { return written_; }

 private:
  const state::Written& written_;
  const base::Result<fsatomic::Ownership>& owner(const config::SSLConfig& entry);

  std::map<std::pair<std::string, std::string>, base::Result<fsatomic::Ownership>> owners_;
};

// Sets mode, owner and group of the regular file at `path` where they differ
// from `want`, through a descriptor opened without following a link, keeping
// its content and modification time. Returns what the file is afterwards.
[[nodiscard]] base::Result<struct stat> applyAttrs(const std::string& path, const WantedAttrs& want);


}  // namespace quorvalin::agent
