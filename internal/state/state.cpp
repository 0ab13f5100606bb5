#include "internal/state/state.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/fsatomic/viatemp.h"
#include "internal/state/record.h"

namespace quorvalin::state {

namespace {

constexpr char kSerialByNameKey[] = "serial_by_name";
// Deeper nesting than this is refused before parsing; the file itself needs two
// levels, the allowance is for keys we ignore.
constexpr int kMaxDepth = 10000;

// A JSON string literal. Besides what JSON requires, "<", ">" and "&" are
// escaped so the file is safe to embed in HTML, U+2028 and U+2029 so it is
// safe in JavaScript, and each byte that is not valid UTF-8 becomes U+FFFD, so
// the file is always valid UTF-8.
void appendString(std::string& out, std::string_view s) {
  base::appendJSONString(out, s, {.html = true, .lineSeparators = true});
}

// Refuses nesting deeper than kMaxDepth without building anything.
bool depthWithin(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

const char* kindName(const nlohmann::json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return "null";
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag
// says nothing to an operator.
std::string parseMessage(const std::exception& e) {
  std::string_view msg = e.what();
  if (!msg.empty() && msg.front() == '[') {
    if (size_t close = msg.find("] "); close != std::string_view::npos) msg.remove_prefix(close + 2);
  }
  return std::string(msg);
}

bool onlySpace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

base::Result<State> decode(std::string_view text) {
  if (onlySpace(text)) return base::fail(base::eofError());
  if (!depthWithin(text)) return base::fail(base::Error("exceeded max depth"));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return base::fail(base::Error(parseMessage(e)));
  }
  State st;
  if (doc.is_null()) return st;
  if (!doc.is_object()) return base::fail(base::Error(std::string("cannot decode ") + kindName(doc) + " into the state object"));

  // The exact key wins; otherwise a key equal to it without regard to case.
  const nlohmann::json* serials = nullptr;
  if (auto it = doc.find(kSerialByNameKey); it != doc.end()) {
    serials = &*it;
  } else {
    for (auto it2 = doc.begin(); it2 != doc.end(); ++it2) {
      if (base::toLower(it2.key()) == kSerialByNameKey) serials = &it2.value();
    }
  }
  if (serials == nullptr || serials->is_null()) return st;
  if (!serials->is_object()) {
    return base::fail(base::Error(std::string("cannot decode ") + kindName(*serials) + " into \"serial_by_name\""));
  }
  for (auto it = serials->begin(); it != serials->end(); ++it) {
    const nlohmann::json& v = it.value();
    if (!v.is_string()) {
      return base::fail(base::Error(std::string("cannot decode ") + kindName(v) + " into the serial of " +
                                    base::quote(it.key())));
    }
    // The document's object is ordered like SerialByName: each key goes last.
    st.SerialByName.emplace_hint(st.SerialByName.end(), it.key(), v.get_ref<const std::string&>());
  }
  return st;
}

base::Result<std::string> marshalIndentDefault(const State& st, const std::string& prefix, const std::string& indent) {
  return encodeIndent(st, prefix, indent);
}

}  // namespace

fsatomic::ReadFileFn readFile = fsatomic::osReadFile;
fsatomic::MkdirAllFn mkdirAll = fsatomic::osMkdirAll;
MarshalIndentFn marshalIndent = marshalIndentDefault;
fsatomic::CreateTempFn createTemp = fsatomic::osCreateTemp;
fsatomic::RemoveFileFn removeFile = fsatomic::osRemoveFile;
fsatomic::ChmodFileFn chmodFile = fsatomic::osChmodFile;
fsatomic::RenameFileFn renameFile = fsatomic::osRenameFile;
fsatomic::OpenDirFn openDir = fsatomic::osOpenDir;

std::string encodeIndent(const State& st, const std::string& prefix, const std::string& indent) {
  std::string out = "{\n";
  out.append(prefix).append(indent);
  appendString(out, kSerialByNameKey);
  out.append(": {");
  if (!st.SerialByName.empty()) {
    out.push_back('\n');
    size_t left = st.SerialByName.size();
    // std::map orders keys by byte value, which is the order of the file.
    for (const auto& [key, serial] : st.SerialByName) {
      out.append(prefix).append(indent).append(indent);
      appendString(out, key);
      out.append(": ");
      appendString(out, serial);
      if (--left > 0) out.push_back(',');
      out.push_back('\n');
    }
    out.append(prefix).append(indent);
  }
  out.append("}\n").append(prefix).append("}");
  return out;
}

std::pair<std::string, bool> State::Get(const std::string& key) const {
  auto it = SerialByName.find(key);
  if (it == SerialByName.end()) return {"", false};
  return {it->second, true};
}

void State::Set(const std::string& key, const std::string& serial) { SerialByName[key] = serial; }

std::unique_ptr<State> New() { return std::make_unique<State>(); }

std::string DefaultPath(std::string_view env) {
  if (env == "development") {
    return (std::filesystem::path("./temp") / "state.json").lexically_normal().string();
  }
  return (std::filesystem::path("/var/lib/quorvalin") / "state.json").string();
}

bool FileMissing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

base::Result<std::unique_ptr<State>> Load(const std::string& path) {
  auto loaded = loadRecord<State>(path, "state file", decode);
  if (!loaded) return base::fail(loaded.error());
  return std::make_unique<State>(std::move(*loaded));
}

base::Status syncDir(const std::string& dir) { return fsatomic::syncDirWith(openDir, dir); }

namespace {

// The state file has no owner step: it keeps the process's own.
const fsatomic::WriteOps kOps{createTemp, removeFile, chmodFile, nullptr, renameFile, openDir};
const fsatomic::WriteLabels kLabels{
    .tempPrefix = kTempPrefix,
    .createTemp = "create temp state",
    .write = "write temp state",
    .sync = "sync temp state",
    .close = "close temp state",
    .chmod = "chmod temp state",
    .chown = "",
    .renameTo = "rename temp state -> ",
    .syncDir = "sync state dir ",
};

}  // namespace

base::Status saveStateLike(const std::string& path, std::string_view data, uint32_t mode) {
  const std::string dir = fsatomic::dirName(path);
  if (auto st = mkdirAll(dir, 0755); !st) return base::fail(base::wrap("mkdir state dir " + dir, st.error()));
  auto pending = fsatomic::prepareViaTemp(kOps, kLabels, dir, path, data, mode, nullptr);
  if (!pending) return base::fail(pending.error());
  if (auto st = pending->Commit(); !st) return st;
  return {};
}

base::Status State::Save(const std::string& path) {
  auto encoded = marshalIndent(*this, "", "  ");
  if (!encoded) {
    // The folder is made first, as before the encoding existed as a step.
    const std::string dir = fsatomic::dirName(path);
    if (auto st = mkdirAll(dir, 0755); !st) return base::fail(base::wrap("mkdir state dir " + dir, st.error()));
    return base::fail(base::wrap("marshal state", encoded.error()));
  }
  std::string data = std::move(*encoded);
  data.push_back('\n');
  return saveStateLike(path, data, 0644);
}

}  // namespace quorvalin::state
