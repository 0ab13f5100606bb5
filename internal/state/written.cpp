#include "internal/state/written.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <limits>

#include "internal/base/json.h"
#include "internal/fsatomic/viatemp.h"
#include "internal/state/state.h"

namespace quorvalin::state {

namespace {

constexpr std::string_view kFilesKey = "files";

void appendString(std::string& out, std::string_view s) { base::appendJSONString(out, s); }

template <typename T>
bool readNumber(const nlohmann::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if constexpr (std::is_signed_v<T>) {
    if (!it->is_number_integer()) return false;
    out = it->get<T>();
  } else {
    if (!it->is_number_unsigned()) return false;
    out = it->get<T>();
  }
  return true;
}

base::Result<Written> decodeWritten(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return base::fail(base::Error(e.what()));
  }
  if (!doc.is_object()) return base::fail(base::Error("not a JSON object"));
  Written w;
  auto files = doc.find(kFilesKey);
  if (files == doc.end() || files->is_null()) return w;
  if (!files->is_object()) return base::fail(base::Error("\"files\" is not an object"));
  for (auto it = files->begin(); it != files->end(); ++it) {
    const nlohmann::json& v = it.value();
    WrittenFile f;
    auto digest = v.is_object() ? v.find("sha256") : v.end();
    bool ok = v.is_object() && digest != v.end() && digest->is_string();
    if (ok) f.Digest = digest->get<std::string>();
    ok = ok && f.Digest.size() == 64 && readNumber(v, "mode", f.Mode) && readNumber(v, "uid", f.UID) &&
         readNumber(v, "gid", f.GID) && readNumber(v, "dev", f.Dev) && readNumber(v, "ino", f.Ino) &&
         readNumber(v, "size", f.Size) && readNumber(v, "mtime_ns", f.MtimeNs);
    if (!ok) return base::fail(base::Error("bad record for " + it.key()));
    w.Files.emplace_hint(w.Files.end(), it.key(), std::move(f));
  }
  return w;
}

}  // namespace

std::string WrittenPath(const std::string& statePath) { return statePath + ".written"; }

std::string encodeWritten(const Written& w) {
  std::string out = "{\n  ";
  appendString(out, kFilesKey);
  out.append(": {");
  size_t left = w.Files.size();
  for (const auto& [path, f] : w.Files) {
    out.append("\n    ");
    appendString(out, path);
    out.append(": {\"sha256\": ");
    appendString(out, f.Digest);
    out.append(", \"mode\": ").append(std::to_string(f.Mode));
    out.append(", \"uid\": ").append(std::to_string(f.UID));
    out.append(", \"gid\": ").append(std::to_string(f.GID));
    out.append(", \"dev\": ").append(std::to_string(f.Dev));
    out.append(", \"ino\": ").append(std::to_string(f.Ino));
    out.append(", \"size\": ").append(std::to_string(f.Size));
    out.append(", \"mtime_ns\": ").append(std::to_string(f.MtimeNs));
    out.append("}");
    if (--left > 0) out.push_back(',');
  }
  if (!w.Files.empty()) out.append("\n  ");
  out.append("}\n}\n");
  return out;
}

base::Result<Written> LoadWritten(const std::string& path) {
  auto content = readFile(path);
  if (!content) {
    if (base::is(content.error(), base::Code::kNotExist)) return Written{};
    return base::fail(base::wrap("read written-files record " + path, content.error()));
  }
  auto decoded = decodeWritten(*content);
  if (!decoded) return base::fail(base::wrap("decode written-files record " + path, decoded.error()));
  return decoded;
}

base::Status Written::Save(const std::string& path) const {
  return saveStateLike(path, encodeWritten(*this), 0600);
}

}  // namespace quorvalin::state
