#include "internal/overview/sandbox.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "internal/base/io.h"
#include "internal/base/text.h"

namespace quorvalin::overview {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnitDirs[] = {"etc/systemd/system", "run/systemd/system", "usr/lib/systemd/system",
                                     "lib/systemd/system"};

std::string normal(const std::string& p) {
  std::string n = fs::path(p).lexically_normal().string();
  if (n.size() > 1 && n.back() == '/') n.pop_back();
  return n;
}

// True when dir is folder or lies below it.
bool under(const std::string& dir, const std::string& folder) {
  if (folder == "/") return true;
  return dir == folder || (dir.starts_with(folder) && dir[folder.size()] == '/');
}

void applyUnitText(UnitSandbox& sb, const std::string& text) {
  std::istringstream in(text);
  bool service = false;
  for (std::string raw; std::getline(in, raw);) {
    const std::string line = base::trimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      service = line == "[Service]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!service || eq == std::string::npos) continue;
    const std::string key = base::trimSpace(line.substr(0, eq));
    const std::string value = base::trimSpace(line.substr(eq + 1));
    std::vector<std::string> words;
    std::istringstream ws(value);
    for (std::string w; ws >> w;) {
      while (!w.empty() && (w[0] == '-' || w[0] == '+')) w.erase(0, 1);
      if (!w.empty()) words.push_back(w);
    }
    if (key == "ReadWritePaths") {
      // An empty assignment resets the list, as systemd does.
      if (words.empty()) std::erase_if(sb.writable, [](const std::string& w) { return !w.starts_with("/var/lib/"); });
      for (const std::string& w : words) sb.writable.push_back(normal(w));
    } else if (key == "StateDirectory") {
      for (const std::string& w : words) sb.writable.push_back(normal("/var/lib/" + w));
    } else if (key == "ProtectSystem") {
      const std::string v = base::toLower(value);
      if (v == "strict") {
        sb.readOnly = {"/"};
      } else if (v == "full") {
        sb.readOnly = {"/usr", "/boot", "/efi", "/etc"};
      } else if (v == "yes" || v == "true" || v == "1" || v == "on") {
        sb.readOnly = {"/usr", "/boot", "/efi"};
      } else {
        sb.readOnly.clear();
      }
    } else if (key == "ReadOnlyPaths") {
      for (const std::string& w : words) sb.readOnly.push_back(normal(w));
    } else if (key == "UMask") {
      uint32_t mask = 0;
      bool ok = !value.empty() && value.size() <= 4;
      for (char c : value) {
        if (c < '0' || c > '7') ok = false;
        mask = mask * 8 + static_cast<uint32_t>(c - '0');
      }
      if (ok) sb.umask = mask;
    }
  }
}

}  // namespace

std::optional<UnitSandbox> ReadUnitSandbox(const std::string& root, const std::string& unit) {
  UnitSandbox sb;
  std::optional<std::string> unitText;
  for (const char* dir : kUnitDirs) {
    const std::string path = (fs::path(root) / dir / unit).string();
    if (auto text = base::readWholeFile(path, 1 << 20)) {
      unitText = std::move(*text);
      sb.sources.push_back(path);
      break;
    }
  }
  if (!unitText) return std::nullopt;
  applyUnitText(sb, *unitText);
  // file name -> the drop-in that counts (the first folder in order wins)
  std::map<std::string, std::string> dropIns;
  for (const char* dir : kUnitDirs) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(root) / dir / (unit + ".d"), ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".conf") && !dropIns.contains(name)) dropIns[name] = e.path().string();
    }
  }
  for (const auto& [name, path] : dropIns) {
    if (auto text = base::readWholeFile(path, 1 << 20)) {
      sb.sources.push_back(path);
      applyUnitText(sb, *text);
    }
  }
  return sb;
}

bool WritableUnder(const UnitSandbox& sb, const std::string& dir) {
  const std::string d = normal(dir);
  size_t bestRO = 0;
  size_t bestRW = 0;
  bool anyRO = false;
  bool anyRW = false;
  for (const std::string& f : sb.readOnly) {
    if (under(d, f) && (!anyRO || f.size() > bestRO)) {
      bestRO = f.size();
      anyRO = true;
    }
  }
  for (const std::string& f : sb.writable) {
    if (under(d, f) && (!anyRW || f.size() > bestRW)) {
      bestRW = f.size();
      anyRW = true;
    }
  }
  if (!anyRO) return true;
  return anyRW && bestRW >= bestRO;
}

}  // namespace quorvalin::overview
