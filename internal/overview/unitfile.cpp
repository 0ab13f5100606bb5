#include "internal/overview/unitfile.h"

#include <cstdlib>
#include <sstream>

#include "internal/base/io.h"
#include "internal/base/text.h"

namespace quorvalin::overview {

namespace {

// A value in one pair of matching single or double quotes, without them.
std::string unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::vector<Assignment> ParseSystemdFile(std::string_view text, SystemdFile kind) {
  std::vector<Assignment> out;
  std::string section;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = base::trimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (kind == SystemdFile::unit && line[0] == '[') {
      section = line;
      continue;
    }
    if (kind == SystemdFile::environment && line.starts_with("export ")) line = base::trimSpace(line.substr(7));
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string value = base::trimSpace(line.substr(eq + 1));
    if (kind == SystemdFile::environment) value = unquote(std::move(value));
    out.push_back(Assignment{section, base::trimSpace(line.substr(0, eq)), std::move(value)});
  }
  return out;
}

std::vector<std::string> PathWords(std::string_view value) {
  std::vector<std::string> words;
  std::istringstream ws{std::string(value)};
  for (std::string w; ws >> w;) {
    while (!w.empty() && (w[0] == '-' || w[0] == '+')) w.erase(0, 1);
    if (!w.empty()) words.push_back(w);
  }
  return words;
}

base::Status ApplyEnvFile(const std::string& path) {
  auto text = base::readWholeFile(path, 1 << 20);
  if (!text) return base::fail(base::wrap("read env file " + path, text.error()));
  for (const Assignment& a : ParseSystemdFile(*text, SystemdFile::environment)) {
    const char* have = std::getenv(a.key.c_str());
    if (have == nullptr || *have == '\0') ::setenv(a.key.c_str(), a.value.c_str(), 1);
  }
  return {};
}

}  // namespace quorvalin::overview
