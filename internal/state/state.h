// The state file: the certificate serial last deployed for each entry, kept
// across restarts as a small JSON file:
//
//   {
//     "serial_by_name": {
//       "KEY": "SERIAL"
//     }
//   }
//
// A State is used from the agent's poll task only; it is not safe for concurrent
// use. Every file-system touch goes through the operation values below so a test
// can replace one for a scope (base::Replace); the program never assigns them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/fsatomic/write.h"

namespace quorvalin::state {

class State {
 public:
  // State key of an entry -> the serial deployed for it.
  std::map<std::string, std::string> SerialByName;

  // The serial recorded under `key` and whether one is recorded ("" and false
  // when none).
  [[nodiscard]] std::pair<std::string, bool> Get(const std::string& key) const;
  // Records `serial` under `key`, replacing any earlier one.
  void Set(const std::string& key, const std::string& serial);
  // Replaces the file at `path` with this state (mode 0644, the process's owner),
  // through a temporary file renamed into place and a flush of the directory.
  // Missing parent directories are created. Failures read "mkdir state dir DIR:
  // ...", "write temp state: ...", "rename temp state -> PATH: ..." and so on.
  [[nodiscard]] base::Status Save(const std::string& path);
};

// An empty state.
[[nodiscard]] std::unique_ptr<State> New();

// Where the state file lives when no --state is given: "temp/state.json" when
// the reporting environment `env` is exactly "development", else
// "/var/lib/quorvalin/state.json". The daemon and quorvalinctl both ask here.
[[nodiscard]] std::string DefaultPath(std::string_view env);

// True when nothing is at `path` (lstat finds no entry); false when something
// is, or when that cannot be told (a folder that cannot be searched).
[[nodiscard]] bool FileMissing(const std::string& path);

// Reads the state file at `path`. A missing file gives an empty state (the file
// is not created); other read failures give "read state file PATH: ...", content
// that is not the expected JSON "decode state file PATH: ..." (an empty file's
// cause is the end-of-input error, base::Code::kEOF).
[[nodiscard]] base::Result<std::unique_ptr<State>> Load(const std::string& path);

// The file's bytes for `st`: lines after the first start with `prefix`, each
// nesting level adds `indent`, keys in byte order. No final line feed.
[[nodiscard]] std::string encodeIndent(const State& st, const std::string& prefix, const std::string& indent);

// Replaceable operations, initialised to the platform operations (shared with
// the atomic file writer) and to encodeIndent.
using MarshalIndentFn =
    std::function<base::Result<std::string>(const State& st, const std::string& prefix, const std::string& indent)>;
using TempFile = fsatomic::TempFile;
using Syncer = fsatomic::Syncer;

// The prefix of the state file's temporary names; digits follow it.
inline constexpr std::string_view kTempPrefix = ".tmp-state-";

extern fsatomic::ReadFileFn readFile;
extern fsatomic::MkdirAllFn mkdirAll;
extern MarshalIndentFn marshalIndent;
extern fsatomic::CreateTempFn createTemp;
extern fsatomic::RemoveFileFn removeFile;
extern fsatomic::ChmodFileFn chmodFile;
extern fsatomic::RenameFileFn renameFile;
extern fsatomic::OpenDirFn openDir;

// Replaces the file at `path` with `data` (mode `mode`, the process's owner)
// through the state file's writer and its operations: missing parent folders
// are made, a temporary file named with kTempPrefix is renamed into place and
// the folder flushed.
[[nodiscard]] base::Status saveStateLike(const std::string& path, std::string_view data, uint32_t mode);

// Opens `dir` with this package's openDir and flushes it; the open error is
// returned unchanged, the handle closed on every path.
[[nodiscard]] base::Status syncDir(const std::string& dir);

}  // namespace quorvalin::state
