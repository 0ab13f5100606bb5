// Drift checks of an entry's files and the repair of mode and owner.

#include "internal/agent/drift.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/agent/format.h"
#include "internal/agent/ownership.h"
#include "internal/base/io.h"
#include "internal/fsatomic/write.h"

namespace quorvalin::agent {

namespace {

int64_t nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

// The stat matches what was recorded, so the bytes are those recorded. The
// change time is part of it because no one can set it: the modification time
// is put back by touch -r, cp -p or tar, the change time moves with any write.
bool sameIdentity(const state::WrittenFile& rec, const struct stat& st) {
  return S_ISREG(st.st_mode) && rec.Dev == static_cast<uint64_t>(st.st_dev) &&
         rec.Ino == static_cast<uint64_t>(st.st_ino) && rec.Size == static_cast<int64_t>(st.st_size) &&
         rec.MtimeNs == nanos(st.st_mtim) && rec.CtimeNs == nanos(st.st_ctim) && rec.Mode == (st.st_mode & 07777) &&
         rec.UID == static_cast<int64_t>(st.st_uid) && rec.GID == static_cast<int64_t>(st.st_gid);
}

// Beyond this size a file with no record is not digested to be learnt: no
// certificate file comes near it, and reading gigabytes of a sparse file would
// hold up every entry behind it.
constexpr off_t kMaxLearnBytes = off_t{64} << 20;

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

std::string linkDriftText(unsigned drift) { return driftText(drift) + " of the link's target, left alone"; }

state::WrittenFile writtenFrom(const struct stat& st, std::string digest) {
  return state::WrittenFile{std::move(digest),
                            static_cast<uint32_t>(st.st_mode & 07777),
                            static_cast<int64_t>(st.st_uid),
                            static_cast<int64_t>(st.st_gid),
                            static_cast<uint64_t>(st.st_dev),
                            static_cast<uint64_t>(st.st_ino),
                            static_cast<int64_t>(st.st_size),
                            nanos(st.st_mtim),
                            nanos(st.st_ctim)};
}

FileCheck checkFile(OutputFile file, const state::WrittenFile* recorded, bool byBytes) {
  FileCheck out;
  out.file = std::move(file);
  const std::string& path = out.file.path;
  const WantedAttrs want = wantedAttrs(out.file);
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
  } else if (!S_ISREG(st.st_mode) ||
             (byBytes && recorded != nullptr && recorded->Size != static_cast<int64_t>(st.st_size)) ||
             (st.st_size > kMaxLearnBytes && (recorded == nullptr || !byBytes))) {
    // A pipe, socket, device or folder is never opened: it is other content,
    // which the writer replaces with a regular file. Nor is a file whose size
    // already says it holds other bytes read.
    out.drift = kDriftContent;
    return out;
  } else {
    auto opened = fsatomic::OpenRegular(path);
    if (!opened) {
      out.drift = kDriftMissing;
      return out;
    }
    if (!opened->regular()) {
      out.drift = kDriftContent;
      return out;
    }
    auto digest = fsatomic::DigestFd(opened->fd.get(), path);
    if (!digest) {
      out.drift = kDriftMissing;
      return out;
    }
    st = opened->st;
    if (recorded != nullptr && *digest != recorded->Digest) {
      // Bytes that differ say nothing of a file whose bytes differ at every
      // build: only the record of the current serial can tell.
      if (byBytes) {
        out.drift |= kDriftContent;
      } else {
        out.unconfirmed = true;
      }
    }
    out.seen = writtenFrom(st, std::move(*digest));
  }
  const unsigned attrs = attrDrift(st, want);
  if (out.link) {
    out.linkDrift = attrs;
  } else {
    out.drift |= attrs;
  }
  return out;
}

WantedAttrs wantedAttrs(const OutputFile& f) { return WantedAttrs{f.mode, f.uid, f.gid}; }

const base::Result<fsatomic::Ownership>& DriftChecker::owner(const config::SSLConfig& entry) {
  const auto key = std::make_pair(entry.Access.Owner, entry.Access.Group);
  auto it = owners_.find(key);
  if (it == owners_.end()) {
    it = owners_.emplace(key, resolveOwnership(entry.Access.Owner, entry.Access.Group)).first;
  } else if (!it->second) {
    // A failed lookup is asked again: a user added back or a directory
    // service that came back ends the entry's failure with the next poll.
    it->second = resolveOwnership(entry.Access.Owner, entry.Access.Group);
  }
  return it->second;
}

base::Status DriftChecker::ownerLookup(const config::SSLConfig& entry) {
  if (entry.Access.Owner.empty() && entry.Access.Group.empty()) return {};
  const auto& own = owner(entry);
  if (!own) return base::fail(own.error());
  return {};
}

std::vector<OutputFile> DriftChecker::wanted(const config::SSLConfig& entry) {
  // Without an owner or group in the configuration only the mode is wanted,
  // and nobody need be looked up.
  const fsatomic::Ownership* own = nullptr;
  if (!entry.Access.Owner.empty() || !entry.Access.Group.empty()) {
    if (const auto& resolved = owner(entry)) own = &*resolved;
  }
  std::vector<OutputFile> out;
  for (OutputFile& f : fileLayout(entry, own ? &*own : nullptr)) {
    if (!f.path.empty()) out.push_back(std::move(f));
  }
  return out;
}

std::vector<FileCheck> DriftChecker::check(const config::SSLConfig& entry) {
  std::vector<FileCheck> out;
  std::vector<OutputFile> files = wanted(entry);
  out.reserve(files.size());
  for (OutputFile& f : files) {
    auto rec = written_.Files.find(f.path);
    const bool known = rec != written_.Files.end();
    const bool byBytes = fileFormat(f.role).comparesBytes();
    FileCheck c = checkFile(std::move(f), known ? &rec->second : nullptr, byBytes);
    if (c.seen) {
      auto settings = written_.Settings.find(c.file.path);
      c.unconfirmed = c.unconfirmed || !known || settings == written_.Settings.end() ||
                      settings->second != byteSettings(entry, c.file.role);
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
