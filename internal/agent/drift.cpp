// Drift checks of an entry's files and the repair of mode and owner.

#include "internal/agent/drift.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/ownership.h"
#include "internal/base/io.h"

namespace quorvalin::agent {

namespace {

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// The stat matches what was recorded, so the bytes are those recorded.
bool sameIdentity(const state::WrittenFile& rec, const struct stat& st) {
  return rec.Dev == static_cast<uint64_t>(st.st_dev) && rec.Ino == static_cast<uint64_t>(st.st_ino) &&
         rec.Size == static_cast<int64_t>(st.st_size) && rec.MtimeNs == mtimeNs(st) &&
         rec.Mode == (st.st_mode & 07777) && rec.UID == static_cast<int64_t>(st.st_uid) &&
         rec.GID == static_cast<int64_t>(st.st_gid);
}

unsigned attrDrift(const struct stat& st, const WantedAttrs& want) {
  unsigned drift = 0;
  if ((st.st_mode & 07777) != want.mode) drift |= kDriftMode;
  if (want.uid && static_cast<int64_t>(st.st_uid) != *want.uid) drift |= kDriftOwner;
  if (want.gid && static_cast<int64_t>(st.st_gid) != *want.gid) drift |= kDriftGroup;
  return drift;
}

}  // namespace

std::string driftText(unsigned drift) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {kDriftNewPath, "new path"}, {kDriftMissing, "missing"}, {kDriftContent, "content"},
      {kDriftMode, "mode"},        {kDriftOwner, "owner"},     {kDriftGroup, "group"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((drift & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

state::WrittenFile writtenFrom(const struct stat& st, std::string digest) {
  return state::WrittenFile{std::move(digest),
                            static_cast<uint32_t>(st.st_mode & 07777),
                            static_cast<int64_t>(st.st_uid),
                            static_cast<int64_t>(st.st_gid),
                            static_cast<uint64_t>(st.st_dev),
                            static_cast<uint64_t>(st.st_ino),
                            static_cast<int64_t>(st.st_size),
                            mtimeNs(st)};
}

FileCheck checkFile(const std::string& path, const WantedAttrs& want, const state::WrittenFile* recorded) {
  FileCheck out;
  out.path = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    out.drift = recorded != nullptr ? kDriftMissing : kDriftNewPath;
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link is kept as the writer keeps it: its target's content is checked
    // through it, its mode and owner never changed through it.
    out.link = true;
    if (::stat(path.c_str(), &st) != 0) {
      out.drift = kDriftMissing;
      return out;
    }
  }
  if (recorded != nullptr && sameIdentity(*recorded, st)) {
    out.seen = *recorded;
  } else {
    auto bytes = base::readWholeFile(path);
    if (!bytes) {
      out.drift = kDriftMissing;
      return out;
    }
    std::string digest = fsatomic::hexDigest(*bytes);
    if (recorded != nullptr && digest != recorded->Digest) out.drift |= kDriftContent;
    out.seen = writtenFrom(st, std::move(digest));
  }
  if (!out.link) out.drift |= attrDrift(st, want);
  return out;
}

WantedAttrs wantedAttrs(const OutputFile& f) { return WantedAttrs{f.mode, f.uid, f.gid}; }

std::optional<std::vector<std::pair<OutputFile, WantedAttrs>>> DriftChecker::wanted(const config::SSLConfig& entry) {
  // Without an owner or group in the configuration only the mode is wanted,
  // and nobody need be looked up.
  std::optional<fsatomic::Ownership> own;
  if (!entry.Access.Owner.empty() || !entry.Access.Group.empty()) {
    const auto key = std::make_pair(entry.Access.Owner, entry.Access.Group);
    auto it = owners_.find(key);
    if (it == owners_.end()) {
      auto resolved = resolveOwnership(entry.Access.Owner, entry.Access.Group);
      it = owners_.emplace(key, resolved ? std::optional<fsatomic::Ownership>(*resolved) : std::nullopt).first;
    }
    if (!it->second) return std::nullopt;
    own = it->second;
  }
  std::vector<std::pair<OutputFile, WantedAttrs>> out;
  for (OutputFile& f : fileLayout(entry, own ? &*own : nullptr)) {
    if (f.path.empty()) continue;
    const WantedAttrs want = wantedAttrs(f);
    out.emplace_back(std::move(f), want);
  }
  return out;
}

std::vector<FileCheck> DriftChecker::check(const config::SSLConfig& entry) {
  std::vector<FileCheck> out;
  auto files = wanted(entry);
  if (!files) return out;
  out.reserve(files->size());
  for (const auto& [f, want] : *files) {
    auto rec = written_.Files.find(f.path);
    const bool known = rec != written_.Files.end();
    FileCheck c = checkFile(f.path, want, known ? &rec->second : nullptr);
    c.role = f.role;
    if (c.seen) {
      auto settings = written_.Settings.find(f.path);
      c.unconfirmed = !known || settings == written_.Settings.end() || settings->second != byteSettings(entry, f.role);
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<struct stat> applyAttrs(const std::string& path, const WantedAttrs& want) {
  base::Fd fd(base::openRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::fail(base::sysError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::sysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error("chmod " + path + ": not a regular file"));
  const bool owner = want.uid && static_cast<int64_t>(st.st_uid) != *want.uid;
  const bool group = want.gid && static_cast<int64_t>(st.st_gid) != *want.gid;
  if (owner || group) {
    const uid_t uid = owner ? static_cast<uid_t>(*want.uid) : static_cast<uid_t>(-1);
    const gid_t gid = group ? static_cast<gid_t>(*want.gid) : static_cast<gid_t>(-1);
    if (::fchown(fd.get(), uid, gid) != 0) return base::fail(base::sysError("chown " + path, errno));
  }
  // The mode last: a change of owner clears the set-id bits.
  if ((st.st_mode & 07777) != want.mode || owner || group) {
    if (::fchmod(fd.get(), want.mode) != 0) return base::fail(base::sysError("chmod " + path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::sysError("stat " + path, errno));
  return st;
}

}  // namespace quorvalin::agent
