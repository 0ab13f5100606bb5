// Loading the configuration file: read, strict YAML decoding of exactly one
// document, defaults and validation.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/types.h"

namespace quorvalin::config {

// Reads the file at path, decodes its one YAML document with unknown keys
// rejected, applies the defaults and validates. Errors come back without a
// prefix: the file system's error (naming the path), readFile's refusal of a
// file that root must not trust, "EOF" for a file without
// a document, the reader's syntax error, the gathered "yaml: unmarshal
// errors:..." error, a hook's error, "config must contain exactly one YAML
// document", or the combined validation error.
[[nodiscard]] base::Result<std::unique_ptr<Config>> Load(const std::string& path);

// What Inspect finds in a configuration file.
struct Inspection {
  // Decoded as far as the file allows, defaults applied: a value that was
  // refused stays at its zero.
  std::unique_ptr<Config> config;
  // Every reason Load would refuse the file, in document order and then in
  // the order of the rules, each with its key path and line.
  std::vector<Problem> problems;
  // The line of every key path the file writes ("ssl[0].path.full", "ssl[0]").
  std::map<std::string, int> lines;
};

// The file as Load reads it, for an operator who wants every mistake at once
// (quorvalinctl check): where Load stops at the first kind of problem and
// words it for the daemon's start, this gathers unknown keys (with the key
// probably meant), repeated keys, wrongly typed and refused values and every
// broken rule. Load's texts are untouched by it. Errors, with Load's texts,
// only when there is no document to look at: the file cannot be read or is
// refused for root, a syntax error, "EOF", a second document.
[[nodiscard]] base::Result<Inspection> Inspect(const std::string& path);

// The line of a key path, or of the nearest key above it that the file
// writes ("ssl[0].name" falls back to "ssl[0]"); 0 when none is written.
[[nodiscard]] int LineOf(const std::map<std::string, int>& lines, const std::string& key);

// The narrow decoding interface Load works through.
class yamlDecoder {
 public:
  virtual ~yamlDecoder() = default;
  // Decodes the next document of the stream into *target. A null target
  // decodes into a throw-away value: the document is parsed and checked but no
  // record is filled. Past the last document the result is base::eofError().
  [[nodiscard]] virtual base::Status Decode(Config* target) = 0;
  // With true, every later Decode treats a key that matches no field as an
  // error.
  virtual void KnownFields(bool enable) = 0;
};

class YAMLStreamDecoder;

// Adapts the YAML reader's stream decoder to yamlDecoder; both methods only
// forward.
class yamlDecoderWrapper final : public yamlDecoder {
 public:
  explicit yamlDecoderWrapper(std::unique_ptr<YAMLStreamDecoder> dec);
  ~yamlDecoderWrapper() override;
  [[nodiscard]] base::Status Decode(Config* target) override;
  void KnownFields(bool enable) override;

 private:
  std::unique_ptr<YAMLStreamDecoder> dec_;
};

// Files larger than this are refused by the default readFile: no sane
// configuration comes near it, and it bounds the memory the reader may use.
inline constexpr size_t kMaxConfigBytes = 4u << 20;

// Replaceable operations, fixed before Load runs; the program never assigns
// them. readFile returns the whole file ("open PATH: ..." / "read PATH: ..."
// on failure). When effectiveUID is 0 it first refuses a file that a user
// other than root could have changed, judged on the descriptor it then reads:
//   config file PATH is owned by uid N, not root; run: chown root PATH
//   config file PATH is writable by group or others; run: chmod go-w PATH
//   folder DIR of config file PATH is owned by uid N, not root; run: chown root DIR, or move the file
//   folder DIR of config file PATH is writable by group or others; run: chmod go-w DIR, or move the file
// where DIR is any folder above the resolved file (and above a link given as
// PATH) up to "/", and a writable folder with the sticky bit is fine. A file
// that others may read is not refused. newYAMLDecoder builds a decoder over the
// given bytes.
extern std::function<uid_t()> effectiveUID;

// Refuses, with the texts the configuration file is refused with when the
// daemon runs as root, a file that a user other than root could change: the
// file behind fd not owned by root or writable by group or others, or a folder
// above it that another user can change. `what` names the file in the texts
// ("password file"); the texts are "WHAT PATH is owned by uid N, not root;
// run: chown root PATH" and the like.
[[nodiscard]] base::Status CheckRootOnly(int fd, const std::string& path, std::string_view what);
// Every folder from the one holding `resolved` (an absolute path without
// links) up to "/" must be one only root can change: owned by root, and not
// writable by group or others unless sticky. Otherwise "folder DIR of WHAT
// PATH is owned by uid N, not root; run: chown root DIR, or move the MOVED"
// and the like.
[[nodiscard]] base::Status CheckRootFolders(const std::string& resolved, const std::string& path,
                                            std::string_view what, std::string_view moved);
extern std::function<base::Result<std::string>(const std::string& path)> readFile;
extern std::function<std::unique_ptr<yamlDecoder>(std::string bytes)> newYAMLDecoder;

}  // namespace quorvalin::config
