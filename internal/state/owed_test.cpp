/*
 * Checks the owed-actions file on disk and the load behaviour it shares with the other records of
 * the state folder. The first test saves a set, compares the exact bytes, loads it back and then
 * feeds in damaged text. The second runs one table of loaders through a missing, an unreadable and
 * an undecodable path, comparing error prefixes built from each record's name.
 */
#include "internal/state/owed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/state/probes.h"
#include "internal/state/state.h"
#include "internal/state/written.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::state {
namespace {

using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

TEST(OwedTest, LoadsBackAndMissingOwesNothing) {
  TempDir dir;
  const std::string path = OwedPath(dir / "state.json");
  EXPECT_EQ(path, dir / "state.json.owed");
  auto none = LoadOwed(path);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Given out of order on purpose or not, the names sit sorted in the set, so the file lists "a
  // unit with blanks" first; blanks are kept because a line feed alone ends a name.
  const Owed owed{"nginx.service", "postfix@main.service", "a unit with blanks"};
  ASSERT_TRUE(SaveOwed(path, owed).has_value());
  EXPECT_EQ(slurp(path), "quorvalin owed actions 1\na unit with blanks\nnginx.service\npostfix@main.service\n");
  auto back = LoadOwed(path);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, owed);

  // The first text lacks the header; the second has it, but its last name has no line feed, which
  // is how a cut-off file shows.
  for (const std::string& broken : {std::string("nginx\n"), std::string("quorvalin owed actions 1\nnginx")}) {
    spit(path, broken);
    auto got = LoadOwed(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("decode owed actions " + path + ": ")) << got.error().text();
  }
}

// The four records of the state folder load alike: a missing file is an empty
// record, a file that cannot be read and bytes that are not the record each
// name the record and its path.
TEST(RecordLoadTest, EveryRecordFailsAndDefaultsAlike) {
  // Whether the load succeeded and, if it did, whether it gave an empty record.
  using Loader = std::function<std::pair<std::string, bool>(const std::string& path)>;
  // Brings the differing result types down to one pair: the error text and false, or an empty text
  // and true.
  auto outcome = [](const auto& got) -> std::pair<std::string, bool> {
    if (!got) return {got.error().text(), false};
    return {"", true};
  };
  // `what` is both the trace label and the record name expected in the error text. loadsEmpty
  // dereferences the result unchecked, so it suits a path that loads.
  struct Case {
    std::string what;
    Loader load;
    std::function<bool(const std::string& path)> loadsEmpty;
  };
  const std::vector<Case> cases = {
      {"state file", [&](const std::string& p) { return outcome(Load(p)); },
       [](const std::string& p) { return (*Load(p))->SerialByName.empty(); }},
      {"written-files record", [&](const std::string& p) { return outcome(LoadWritten(p)); },
       [](const std::string& p) { return *LoadWritten(p) == Written{}; }},
      {"owed actions", [&](const std::string& p) { return outcome(LoadOwed(p)); },
       [](const std::string& p) { return LoadOwed(p)->empty(); }},
      {"probe record", [&](const std::string& p) { return outcome(LoadProbes(p)); },
       [](const std::string& p) { return *LoadProbes(p) == Probes{}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "record";
    EXPECT_EQ(c.load(path), (std::pair<std::string, bool>{"", true}));
    EXPECT_TRUE(c.loadsEmpty(path));
    // Loading a missing record must not create it.
    EXPECT_FALSE(std::filesystem::exists(path));

    // A folder given as the path exists but cannot be read as a file, so the failure is a "read"
    // one and not an empty record.
    const std::string unreadable = dir.path();
    EXPECT_TRUE(c.load(unreadable).first.starts_with("read " + c.what + " " + unreadable + ": "))
        << c.load(unreadable).first;

    // Readable bytes that are neither valid JSON nor begin with the owed-actions header, so the
    // failure moves on to the "decode" stage.
    spit(path, "[not a record\n");
    EXPECT_TRUE(c.load(path).first.starts_with("decode " + c.what + " " + path + ": ")) << c.load(path).first;
  }
}

}  // namespace
}  // namespace quorvalin::state
