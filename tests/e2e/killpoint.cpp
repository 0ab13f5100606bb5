// quorvalin with a kill switch, for the crash tests: the real entry point with
// every file-system step of the two writers and every service command counted,
// and the process killed with SIGKILL just before step N.
//
//   killpoint N [quorvalin options...]
//
// Before dying it writes "killpoint: step N NAME" to standard error. A run that
// ends before step N exits as quorvalin does, after writing "killpoint: steps K"
// with the number of steps it saw.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "cmd/quorvalin/run.h"
#include "internal/fsatomic/write.h"
#include "internal/state/state.h"
#include "internal/systemd/systemd.h"

namespace {

namespace fsatomic = quorvalin::fsatomic;
namespace base = quorvalin::base;

long killAt = 0;
long seen = 0;

void say(const std::string& text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

void step(const char* name) {
  if (++seen == killAt) {
    say("killpoint: step " + std::to_string(seen) + " " + name + "\n");
    ::raise(SIGKILL);
  }
}

class CountingTemp final : public fsatomic::TempFile {
 public:
  explicit CountingTemp(std::unique_ptr<fsatomic::TempFile> real) : real_(std::move(real)) {}
  base::Status Close() override { return step("close"), real_->Close(); }
  std::string Name() const override { return real_->Name(); }
  base::Status Sync() override { return step("sync"), real_->Sync(); }
  base::Result<size_t> Write(std::string_view data) override { return step("write"), real_->Write(data); }
  int Fd() const override { return real_->Fd(); }

 private:
  std::unique_ptr<fsatomic::TempFile> real_;
};

// Puts a counting step in front of each file-system operation of one writer.
template <typename Slots>
void countWriter(Slots slots) {
  *slots.mkdirAll = [](const std::string& p, uint32_t mode) { return step("mkdir"), fsatomic::osMkdirAll(p, mode); };
  *slots.createTemp = [](const std::string& d,
                         const std::string& pattern) -> base::Result<std::unique_ptr<fsatomic::TempFile>> {
    step("create temp");
    auto real = fsatomic::osCreateTemp(d, pattern);
    if (!real) return real;
    return std::unique_ptr<fsatomic::TempFile>(std::make_unique<CountingTemp>(std::move(*real)));
  };
  *slots.chmodFile = [](int fd, const std::string& n, uint32_t m) { return step("chmod"), fsatomic::osChmodFile(fd, n, m); };
  *slots.renameFile = [](const std::string& a, const std::string& b) {
    return step("rename"), fsatomic::osRenameFile(a, b);
  };
  *slots.openDir = [](const std::string& p) { return step("sync dir"), fsatomic::osOpenDir(p); };
}

struct WriterSlots {
  fsatomic::MkdirAllFn* mkdirAll;
  fsatomic::CreateTempFn* createTemp;
  fsatomic::ChmodFileFn* chmodFile;
  fsatomic::RenameFileFn* renameFile;
  fsatomic::OpenDirFn* openDir;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  killAt = std::strtol(argv[1], nullptr, 10);
  countWriter(WriterSlots{&fsatomic::mkdirAll, &fsatomic::createTemp, &fsatomic::chmodFile, &fsatomic::renameFile,
                          &fsatomic::openDir});
  countWriter(WriterSlots{&quorvalin::state::mkdirAll, &quorvalin::state::createTemp, &quorvalin::state::chmodFile,
                          &quorvalin::state::renameFile, &quorvalin::state::openDir});
  fsatomic::chownFile = [](int fd, const std::string& n, int64_t uid, int64_t gid) {
    return step("chown"), fsatomic::osChownFile(fd, n, uid, gid);
  };
  // Before the command, and after it ran but before the daemon took note.
  quorvalin::systemd::runCommand = [run = quorvalin::systemd::runCommand](
                                       const base::Context& ctx, const std::string& program,
                                       const std::vector<std::string>& args) {
    step("systemctl");
    auto st = run(ctx, program, args);
    step("systemctl done");
    return st;
  };
  std::atexit([] { say("killpoint: steps " + std::to_string(seen) + "\n"); });
  argv[1] = argv[0];
  return quorvalin::cmd::mainEntry(argc - 1, argv + 1);
}
