#include "internal/reporting/osrelease.h"

#include <fstream>
#include <map>
#include <string>
#include <utility>

#include "internal/sentry/sentry.h"

namespace quorvalin::reporting {

namespace {

// The operating-system name of this build, as the "os" context reports it.
constexpr std::string_view kOSName = "linux";
constexpr const char* kOSReleasePath = "/etc/os-release";
// Lines longer than this end the reading of os-release.
constexpr size_t kMaxLineBytes = 64 * 1024;

}  // namespace

void setOSContext() { setOSContext(kOSName, readOSRelease); }

void setOSContext(std::string_view osName, const std::function<OSRelease()>& releaseReader) {
  std::map<std::string, std::string> os{{"name", std::string(osName)}};
  if (osName == "linux") {
    OSRelease rel = releaseReader();
    if (!rel.id.empty()) os["distribution_name"] = rel.id;
    if (!rel.versionID.empty()) os["distribution_version"] = rel.versionID;
    if (!rel.prettyName.empty()) {
      os["distribution_pretty_name"] = rel.prettyName;
      os["version"] = rel.prettyName;
    }
  }
  sentry::CurrentHub().SetContext("os", std::move(os));
}

OSRelease readOSRelease() { return readOSReleaseFromPath(kOSReleasePath); }

OSRelease readOSReleaseFromPath(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return {};
  return parseOSRelease(in);
}

OSRelease parseOSRelease(std::istream& in) {
  OSRelease rel;
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return rel;
  // The stream buffer may throw on a read error (a directory reads as EISDIR);
  // that ends the reading like the end of the file.
  auto next = [buf]() -> int {
    try {
      return buf->sbumpc();
    } catch (...) {
      return std::char_traits<char>::eof();
    }
  };
  std::string line;
  bool more = true;
  while (more) {
    line.clear();
    bool tooLong = false;
    for (;;) {
      int c = next();
      if (c == std::char_traits<char>::eof()) {
        more = false;
        break;
      }
      if (c == '\n') break;
      if (line.size() == kMaxLineBytes) {
        tooLong = true;
        break;
      }
      line.push_back(static_cast<char>(c));
    }
    if (tooLong) break;
    // The last line without a line feed still counts; an empty tail does not matter.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view l(line);
    if (l.starts_with("ID=")) {
      rel.id = trimOSReleaseValue(l.substr(3));
    } else if (l.starts_with("VERSION_ID=")) {
      rel.versionID = trimOSReleaseValue(l.substr(11));
    } else if (l.starts_with("PRETTY_NAME=")) {
      rel.prettyName = trimOSReleaseValue(l.substr(12));
    }
  }
  return rel;
}

std::string trimOSReleaseValue(std::string_view value) {
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
  while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace quorvalin::reporting
