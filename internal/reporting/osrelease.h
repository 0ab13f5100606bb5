// The host's operating-system details for the "os" context of reports: the
// values of os-release and the context made from them.
//
// Inside the reporting module only: Init sets the context through setOSContext,
// and the module's tests reach the steps through this header. Other modules go
// through reporting.h.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>

namespace quorvalin::reporting {

// The three values of os-release the "os" context is made from.
struct OSRelease {
  std::string id;          // ID
  std::string versionID;   // VERSION_ID
  std::string prettyName;  // PRETTY_NAME

  friend bool operator==(const OSRelease&, const OSRelease&) = default;
};

// Sets the "os" context on the current scope from the build's operating-system
// name ("linux") and readOSRelease.
void setOSContext();
// The working part: "name" = osName and, when osName is exactly "linux", the
// non-empty release values under "distribution_name", "distribution_version",
// "distribution_pretty_name" and "version" (the pretty name again). Replaces an
// earlier "os" context.
void setOSContext(std::string_view osName, const std::function<OSRelease()>& releaseReader);

// The release values of /etc/os-release.
OSRelease readOSRelease();
// The release values of the file at path; all empty when it cannot be opened.
OSRelease readOSReleaseFromPath(const std::string& path);
// Reads ID=, VERSION_ID= and PRETTY_NAME= lines (exact prefix at the start of
// the line; a later line replaces an earlier one; CR before LF dropped). A line
// longer than 65536 bytes ends the reading; the values found so far are returned.
OSRelease parseOSRelease(std::istream& in);
// Removes every leading and trailing ' and " character; nothing else changes.
std::string trimOSReleaseValue(std::string_view value);

}  // namespace quorvalin::reporting
