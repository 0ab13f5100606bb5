#include "internal/state/repack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvalin::state {
namespace {

struct RepackCase {
  const char* name;
  int entries;
  size_t pathLength;    // long paths live outside the string object
  size_t serialLength;  // as do long serials
  bool settingsForAll;  // every file also has its settings line
};

// Records of `c.entries` entries with fields that all differ, so that a
// record paired with another entry's text shows.
void fill(const RepackCase& c, State& st, Written& w) {
  for (int i = 0; i < c.entries; ++i) {
    std::string path = "/srv/" + std::to_string(i) + "/" + std::string(c.pathLength, 'p');
    std::string serial = std::to_string(i) + std::string(c.serialLength, 'f');
    st.SerialByName["ssl/" + std::to_string(i)] = serial;
    const auto n = static_cast<int64_t>(i);
    w.Files[path] = WrittenFile{std::string(64, static_cast<char>('a' + i % 6)) + std::to_string(i),
                                static_cast<uint32_t>(0600 + i % 8), n, n + 1, static_cast<uint64_t>(n + 2),
                                static_cast<uint64_t>(n + 3), n + 4, n + 5, n + 6};
    if (c.settingsForAll || i % 2 == 0) w.Settings[path] = "full,key_first," + std::to_string(i);
  }
  // A settings line without a file record, as after a file was removed.
  w.Settings["/only/settings/" + std::string(c.pathLength, 's')] = "cert";
}

class RepackTest : public ::testing::TestWithParam<RepackCase> {};

TEST_P(RepackTest, KeepsTheRecordsEqual) {
  State st;
  Written w;
  fill(GetParam(), st, w);
  const State wantState = st;
  const Written want = w;

  Repack(st, w);

  EXPECT_EQ(st.SerialByName, wantState.SerialByName);
  EXPECT_EQ(w, want);
  // The rebuilt maps take new entries in order like any other.
  st.Set("ssl/new", "0a");
  w.Settings["/new"] = "cert";
  EXPECT_EQ(st.Get("ssl/new"), std::make_pair(std::string("0a"), true));
  EXPECT_EQ(w.Settings.begin()->first, "/new");
}

INSTANTIATE_TEST_SUITE_P(Records, RepackTest,
                         ::testing::Values(RepackCase{"empty", 0, 0, 0, true},
                                           RepackCase{"shortTexts", 3, 1, 1, true},
                                           RepackCase{"longTexts", 300, 60, 40, true},
                                           RepackCase{"settingsForSome", 50, 30, 2, false}),
                         [](const ::testing::TestParamInfo<RepackCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quorvalin::state
