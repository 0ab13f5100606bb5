#include "internal/fsatomic/viatemp.h"

#include <memory>
#include <utility>

namespace quorvalin::fsatomic {

PendingFile::PendingFile(const WriteOps& ops, std::string_view renameLabel, std::string_view syncDirLabel,
                         std::string dir, std::string target, std::string tmpName)
    : ops_(&ops),
      renameLabel_(renameLabel),
      syncDirLabel_(syncDirLabel),
      dir_(std::move(dir)),
      target_(std::move(target)),
      tmpName_(std::move(tmpName)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : ops_(other.ops_),
      renameLabel_(other.renameLabel_),
      syncDirLabel_(other.syncDirLabel_),
      dir_(std::move(other.dir_)),
      target_(std::move(other.target_)),
      tmpName_(std::exchange(other.tmpName_, std::string())) {}

PendingFile::~PendingFile() {
  // A failed removal leaves a stray file that the next start sweeps away; there
  // is nobody to tell here.
  if (!tmpName_.empty()) (void)ops_->removeFile(tmpName_);
}

base::Status PendingFile::Rename() {
  if (auto st = ops_->renameFile(tmpName_, target_); !st) {
    return base::fail(base::wrap(std::string(renameLabel_) + target_, st.error()));
  }
  // The name is gone; nothing is left to remove.
  tmpName_.clear();
  return {};
}

base::Status PendingFile::SyncDir() const {
  if (auto st = syncDirWith(ops_->openDir, dir_); !st) {
    return base::fail(base::wrap(std::string(syncDirLabel_) + dir_, st.error()));
  }
  return {};
}

base::Status PendingFile::Commit() {
  if (auto st = Rename(); !st) return st;
  return SyncDir();
}

base::Status syncDirWith(const OpenDirFn& openDir, const std::string& dir) {
  auto d = openDir(dir);
  if (!d) return base::fail(d.error());
  base::Status result = (*d)->Sync();
  (void)(*d)->Close();
  return result;
}

base::Result<PendingFile> prepareViaTemp(const WriteOps& ops, const WriteLabels& labels, const std::string& dir,
                                         const std::string& target, std::string_view data, uint32_t mode,
                                         const Ownership* ownership) {
  auto created = ops.createTemp(dir, std::string(labels.tempPrefix) + "*");
  if (!created) return base::fail(base::wrap(labels.createTemp, created.error()));
  std::unique_ptr<TempFile> tmp = std::move(*created);
  // From here on the pending file owns the temporary name: every way out
  // before the rename removes it.
  PendingFile pending(ops, labels.renameTo, labels.syncDir, dir, target, tmp->Name());

  // Write and sync failures still close the handle before reporting.
  auto failClosing = [&tmp](std::string_view label, base::Error err) {
    (void)tmp->Close();
    return base::fail(base::wrap(std::string(label), std::move(err)));
  };
  if (auto n = tmp->Write(data); !n || *n != data.size()) {
    return failClosing(labels.write, n ? base::Error("short write") : n.error());
  }
  // The file was created owner-only; it receives its final mode and owner only
  // now, through the descriptor, so the data is never readable by others under
  // the temporary name and a link put in its place is never followed.
  if (auto st = ops.chmodFile(tmp->Fd(), tmp->Name(), mode & 0777); !st) {
    return failClosing(labels.chmod, st.error());
  }
  if (ownership != nullptr && ops.chownFile != nullptr) {
    if (auto st = (*ops.chownFile)(tmp->Fd(), tmp->Name(), ownership->UID, ownership->GID); !st) {
      return failClosing(labels.chown, st.error());
    }
  }
  // Flushing after the mode and owner makes them as durable as the data.
  if (auto st = tmp->Sync(); !st) return failClosing(labels.sync, st.error());
  if (auto st = tmp->Close(); !st) return base::fail(base::wrap(std::string(labels.close), st.error()));
  return pending;
}

}  // namespace quorvalin::fsatomic
