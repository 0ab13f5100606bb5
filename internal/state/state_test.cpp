/*
 * Checks how a State is written to disk and read back: the exact JSON bytes, the mode and owner of
 * the saved file, the error text of failing steps and the inputs Load accepts or refuses. File
 * operations go through replaceable functions such as createTemp, renameFile and readFile; a test
 * swaps them with Replace to fail one step or to record arguments, and lets the other calls reach
 * the real fsatomic operations. Byte layouts, save failures and decode cases are tables, so a new
 * case is one more row.
 */
#include "internal/state/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/replace.h"
#include "internal/testing/fsfault/fsfault.h"
#include "internal/testing/tempdir/tempdir.h"

namespace quorvalin::state {
namespace {

using base::Replace;
using Map = std::map<std::string, std::string>;

using tempdir::slurp;
using tempdir::spit;
using tempdir::TempDir;

// A failed stat is reported without stopping the test, since ASSERT macros cannot be used in a
// function that returns a value. The struct starts zeroed, so the caller then compares against
// zeros rather than indeterminate memory.
struct stat statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

std::vector<std::string> leftoverTemps(const std::string& dir) { return fsfault::leftoverTemps(dir, ".tmp-"); }

using fsfault::ScopedUmask;

// ---------------------------------------------------------------------------
// The file's bytes.

struct BytesCase {
  const char* name;
  // A list rather than a map, so a case can set one name twice: SeveralInByteOrder sets b to 2 and
  // later to 6, and the file must hold 6.
  std::vector<std::pair<std::string, std::string>> sets;  // in call order
  std::string want;
  bool readsBackSame = true;  // invalid UTF-8 deliberately reads back as U+FFFD
};

class SaveBytesTest : public ::testing::TestWithParam<BytesCase> {};

TEST_P(SaveBytesTest, ExactBytes) {
  const BytesCase& tc = GetParam();
  TempDir td;
  auto st = New();
  for (const auto& [k, v] : tc.sets) st->Set(k, v);
  const std::string path = td / "state.json";
  auto saved = st->Save(path);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(slurp(path), tc.want);

  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  if (tc.readsBackSame) {
    EXPECT_EQ((*loaded)->SerialByName, st->SerialByName);
  }
}

// Names sort by byte value: B (0x42) comes before a (0x61), and the name starting with 0xc3 comes
// last. Each invalid byte gives its own replacement character, so the cut-off sequence e2 82
// becomes two. The NUL is appended as a counted string, because a string built from a plain
// literal stops at the first NUL. Literals are split before b and c because a hex escape would
// swallow those letters as further digits.
INSTANTIATE_TEST_SUITE_P(
    Layout, SaveBytesTest,
    ::testing::Values(
        BytesCase{"Empty", {}, "{\n  \"serial_by_name\": {}\n}\n"},
        BytesCase{"One", {{"web", "0A1B"}}, "{\n  \"serial_by_name\": {\n    \"web\": \"0A1B\"\n  }\n}\n"},
        BytesCase{"SeveralInByteOrder",
                  {{"b", "2"}, {"\xc3\xa9t\xc3\xa9", "5"}, {"a b", "4"}, {"B", "1"}, {"a", "3"}, {"b", "6"}},
                  "{\n  \"serial_by_name\": {\n    \"B\": \"1\",\n    \"a\": \"3\",\n    \"a b\": \"4\",\n"
                  "    \"b\": \"6\",\n    \"\xc3\xa9t\xc3\xa9\": \"5\"\n  }\n}\n"},
        BytesCase{"HTMLAndQuotes",
                  {{"<a&b>", "say \"hi\" \\ bye"}},
                  "{\n  \"serial_by_name\": {\n    \"\\u003ca\\u0026b\\u003e\": \"say \\\"hi\\\" \\\\ bye\"\n  }\n}\n"},
        BytesCase{"ControlCharacters",
                  {{"k", std::string("\n\r\t\b\f\x01\x1f\x7f", 8) + std::string(1, '\0')}},
                  "{\n  \"serial_by_name\": {\n    \"k\": \"\\n\\r\\t\\u0008\\u000c\\u0001\\u001f\x7f\\u0000\"\n"
                  "  }\n}\n"},
        BytesCase{"LineAndParagraphSeparators",
                  {{"k", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xe2\x82\xac"}},
                  "{\n  \"serial_by_name\": {\n    \"k\": \"a\\u2028b\\u2029c\xe2\x82\xac\"\n  }\n}\n"},
        BytesCase{"InvalidUTF8",
                  {{"\xff", "x\xe2\x82y\xc0\xaf"}},
                  "{\n  \"serial_by_name\": {\n    \"\\ufffd\": \"x\\ufffd\\ufffdy\\ufffd\\ufffd\"\n  }\n}\n", false}),
    [](const ::testing::TestParamInfo<BytesCase>& info) { return std::string(info.param.name); });

// Each later line is the prefix, then one indent per level of nesting: the entry for a is two
// levels deep and starts with the prefix and two tabs. There is no final line feed, whereas the
// file Save writes ends in one.
TEST(EncodeIndentTest, PrefixAndIndentApplyToEveryLineAfterTheFirst) {
  State st;
  st.Set("a", "1");
  st.Set("b", "2");
  EXPECT_EQ(encodeIndent(st, "> ", "\t"),
            "{\n> \t\"serial_by_name\": {\n> \t\t\"a\": \"1\",\n> \t\t\"b\": \"2\"\n> \t}\n> }");
  EXPECT_EQ(encodeIndent(State{}, "> ", "\t"), "{\n> \t\"serial_by_name\": {}\n> }");
}

// ---------------------------------------------------------------------------
// Save on real files.

TEST(SaveTest, CreatesDirectoriesAndGivesMode0644WhateverUmaskAndEarlierMode) {
  // New directories follow the umask while the file does not: 0755 stays 0755 under 022 and
  // becomes 0700 under 077 and 0750 under 027. A file merely created with 0644 would end up 0600
  // under 077.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{027}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
    TempDir td;
    ScopedUmask scoped(mask);
    const std::string path = td / "var/lib/state.json";
    auto st = New();
    st->Set("web", "1");
    auto saved = st->Save(path);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);
    EXPECT_EQ(statOf(td / "var").st_mode & 07777, 0755u & ~mask);
    EXPECT_EQ(statOf(td / "var/lib").st_mode & 07777, 0755u & ~mask);
    EXPECT_EQ(statOf(path).st_uid, ::geteuid());
    EXPECT_THAT(leftoverTemps(td / "var/lib"), ::testing::IsEmpty());
  }

  TempDir td;
  const std::string path = td / "state.json";
  spit(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Giving a file to another owner needs root privileges; without them the test stops here.
  ASSERT_EQ(::chown(path.c_str(), 42, 43), 0);
  auto saved = New()->Save(path);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  struct stat after = statOf(path);
  // Mode and owner come from the new file that replaces the old one. Truncating and rewriting the
  // old file would have kept its owner, 42:43.
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(after.st_uid, ::geteuid());
  EXPECT_EQ(after.st_gid, ::getegid());
}

TEST(SaveTest, UnchangedStateIsRewrittenAndForeignKeysDropped) {
  TempDir td;
  const std::string path = td / "state.json";
  spit(path, "{\"other\": [1, {\"x\": null}], \"serial_by_name\": {\"web\": \"7\"}}");
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  auto first = (*loaded)->Save(path);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const std::string want = "{\n  \"serial_by_name\": {\n    \"web\": \"7\"\n  }\n}\n";
  EXPECT_EQ(slurp(path), want);

  // The new file is created while the old one still exists, so the two cannot share an inode
  // number. A changed number shows that the file was replaced, which equal bytes alone could not.
  const ino_t before = statOf(path).st_ino;
  auto second = (*loaded)->Save(path);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_NE(statOf(path).st_ino, before) << "an unchanged state must still be written anew";
  EXPECT_EQ(slurp(path), want);
}

// ---------------------------------------------------------------------------
// Each failing step of Save, injected around the real operations.

enum class Step { kMkdir, kMarshal, kCreateTemp, kWrite, kSync, kClose, kChmod, kRename, kOpenDir, kSyncDir };

using fsfault::expand;
using fsfault::FailingDirSync;
using fsfault::FaultyTemp;
using fsfault::TempFault;

// Write, sync and close act on the temporary file's handle, so their faults go to FaultyTemp. The
// other steps give kNone and are failed by the replaced functions in the test body; a new step on
// the handle needs a case here.
TempFault tempFaultOf(Step step) {
  switch (step) {
    case Step::kWrite: return TempFault::kWrite;
    case Step::kSync: return TempFault::kSync;
    case Step::kClose: return TempFault::kClose;
    default: return TempFault::kNone;
  }
}

struct SaveFailCase {
  const char* name;
  Step step;
  const char* message;  // {dir}, {path}, {tmp} are filled in
  // When true, the handle must have been closed exactly once although the step failed: 0 would be
  // a leaked descriptor, 2 a double close. When false, the count is not checked.
  bool handleClosedByWriter;
  bool newFileInPlace;
};

class SaveFailTest : public ::testing::TestWithParam<SaveFailCase> {};

// Each replaced operation fails at its own step and otherwise calls the real one, so the steps
// before the fault really happen and the cleanup is checked on real files.
TEST_P(SaveFailTest, ReportsStepLeavesNoTempAndOldFileUntouched) {
  const SaveFailCase& tc = GetParam();
  TempDir td;
  const std::string dir = td.path();
  const std::string path = td / "state.json";
  const std::string old = "{\"serial_by_name\": {\"web\": \"old\"}}";
  spit(path, old);

  // Known once the real temporary file exists. It stays empty when createTemp fails, so that
  // case's message spells out a fixed name instead of {tmp}.
  std::string tmpName;
  int closes = 0;
  int dirCloses = 0;
  Replace mk(mkdirAll, [&](const std::string& p, uint32_t mode) -> base::Status {
    if (tc.step == Step::kMkdir) return base::fail(base::sysError("mkdir " + p, EROFS));
    return fsatomic::osMkdirAll(p, mode);
  });
  Replace ma(marshalIndent, [&](const State& s, const std::string& prefix, const std::string& indent)
                                -> base::Result<std::string> {
    if (tc.step == Step::kMarshal) return base::fail("unsupported value");
    return encodeIndent(s, prefix, indent);
  });
  Replace ct(createTemp, [&](const std::string& d, const std::string& pattern)
                             -> base::Result<std::unique_ptr<TempFile>> {
    if (tc.step == Step::kCreateTemp) return base::fail(base::sysError("open " + d + "/.tmp-state-9", ENOSPC));
    auto real = fsatomic::osCreateTemp(d, pattern);
    if (!real) return real;
    tmpName = (*real)->Name();
    return std::unique_ptr<TempFile>(std::make_unique<FaultyTemp>(std::move(*real), tempFaultOf(tc.step), closes));
  });
  Replace cm(chmodFile, [&](int fd, const std::string& p, uint32_t mode) -> base::Status {
    if (tc.step == Step::kChmod) return base::fail(base::sysError("chmod " + p, EPERM));
    return fsatomic::osChmodFile(fd, p, mode);
  });
  Replace rn(renameFile, [&](const std::string& from, const std::string& to) -> base::Status {
    if (tc.step == Step::kRename) return base::fail(base::sysError("rename " + from + " " + to, EXDEV));
    return fsatomic::osRenameFile(from, to);
  });
  Replace od(openDir, [&](const std::string& p) -> base::Result<std::unique_ptr<Syncer>> {
    if (tc.step == Step::kOpenDir) return base::fail(base::sysError("open " + p, EACCES));
    auto real = fsatomic::osOpenDir(p);
    if (!real || tc.step != Step::kSyncDir) return real;
    return std::unique_ptr<Syncer>(std::make_unique<FailingDirSync>(std::move(*real), p, dirCloses));
  });

  auto st = New();
  st->Set("web", "new");
  auto saved = st->Save(path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), expand(tc.message, dir, path, tmpName));
  // Holds on both sides of the rename: before it the temporary file must be removed, after it the
  // file already carries its final name.
  EXPECT_THAT(leftoverTemps(dir), ::testing::IsEmpty());
  if (tc.handleClosedByWriter) {
    EXPECT_EQ(closes, 1);
  }
  // A failed directory sync is reported because the rename may not survive a crash, yet the new
  // file is already visible and stays in place.
  if (tc.newFileInPlace) {
    EXPECT_EQ(slurp(path), "{\n  \"serial_by_name\": {\n    \"web\": \"new\"\n  }\n}\n");
  } else {
    EXPECT_EQ(slurp(path), old);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SaveFailTest,
    ::testing::Values(
        SaveFailCase{"Mkdir", Step::kMkdir, "mkdir state dir {dir}: mkdir {dir}: read-only file system", false, false},
        SaveFailCase{"Marshal", Step::kMarshal, "marshal state: unsupported value", false, false},
        SaveFailCase{"CreateTemp", Step::kCreateTemp,
                     "create temp state: open {dir}/.tmp-state-9: no space left on device", false, false},
        SaveFailCase{"Write", Step::kWrite, "write temp state: write {tmp}: no space left on device", true, false},
        SaveFailCase{"Sync", Step::kSync, "sync temp state: sync {tmp}: input/output error", true, false},
        SaveFailCase{"Close", Step::kClose, "close temp state: close {tmp}: input/output error", true, false},
        SaveFailCase{"Chmod", Step::kChmod, "chmod temp state: chmod {tmp}: operation not permitted", false, false},
        SaveFailCase{"Rename", Step::kRename,
                     "rename temp state -> {path}: rename {tmp} {path}: invalid cross-device link", false, false},
        SaveFailCase{"OpenDir", Step::kOpenDir, "sync state dir {dir}: open {dir}: permission denied", false, true},
        SaveFailCase{"SyncDir", Step::kSyncDir, "sync state dir {dir}: sync {dir}: input/output error", false, true}),
    [](const ::testing::TestParamInfo<SaveFailCase>& info) { return std::string(info.param.name); });

TEST(SaveTest, TemporaryNameIsStatePatternInTargetDirectory) {
  TempDir td;
  std::string dir;
  std::string pattern;
  Replace ct(createTemp, [&](const std::string& d, const std::string& p) {
    dir = d;
    pattern = p;
    return fsatomic::osCreateTemp(d, p);
  });
  auto saved = New()->Save(td / "s/state.json");
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  // The temporary file must share the target's directory, because a rename across file systems
  // fails with EXDEV.
  EXPECT_EQ(dir, td / "s");
  EXPECT_EQ(pattern, ".tmp-state-*");
}

// ---------------------------------------------------------------------------
// Load.

struct LoadCase {
  const char* name;
  std::string content;
  Map want;
  const char* cause;  // when set, the decode failure's cause
};

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, DecodesOrNamesTheFile) {
  const LoadCase& tc = GetParam();
  TempDir td;
  const std::string path = td / "state.json";
  spit(path, tc.content);
  auto loaded = Load(path);
  if (tc.cause == nullptr) {
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    EXPECT_EQ((*loaded)->SerialByName, tc.want);
  } else {
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text(), "decode state file " + path + ": " + tc.cause);
  }
}

// A null document or a null map counts as empty, but a null serial is refused. The member name
// matches without regard to case, yet the exact spelling wins even when it comes second. Values
// under other names are not type checked, so the number under `serial_by_namex` passes. They still
// count towards the depth limit, so 20000 nested arrays under x are refused. Columns count from 1:
// in `{} x` the stray x is at column 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadTest,
    ::testing::Values(
        LoadCase{"EmptyObject", "{}", {}, nullptr}, LoadCase{"Null", "null", {}, nullptr},
        LoadCase{"NullMap", " \n{ \"serial_by_name\" : null }\n\n", {}, nullptr},
        LoadCase{"Members", "{\"serial_by_name\":{\"a\":\"1\",\"b\":\"\\u003c2\\u003e\"}}", {{"a", "1"}, {"b", "<2>"}},
                 nullptr},
        LoadCase{"KeyWithoutRegardToCase", "{\"Serial_By_NAME\": {\"a\": \"1\"}}", {{"a", "1"}}, nullptr},
        LoadCase{"ExactKeyWins", "{\"SERIAL_BY_NAME\": {\"a\": \"1\"}, \"serial_by_name\": {\"b\": \"2\"}}",
                 {{"b", "2"}}, nullptr},
        LoadCase{"OtherKeysIgnored", "{\"version\": 3, \"serial_by_namex\": {\"a\": 1}, \"serial_by_name\": {}}", {},
                 nullptr},
        LoadCase{"EmptyFile", "", {}, "EOF"}, LoadCase{"OnlyWhiteSpace", " \n\t", {}, "EOF"},
        LoadCase{"Truncated", "{", {},
                 "parse error at line 1, column 2: syntax error while parsing object key - unexpected end of input; "
                 "expected string literal"},
        LoadCase{"TrailingData", "{} x", {},
                 "parse error at line 1, column 4: syntax error while parsing value - invalid literal; last read: "
                 "'{} x'; expected end of input"},
        LoadCase{"NotAnObject", "[\"a\"]", {}, "cannot decode array into the state object"},
        LoadCase{"MapNotAnObject", "{\"serial_by_name\": \"a\"}", {}, "cannot decode string into \"serial_by_name\""},
        LoadCase{"SerialNotAString", "{\"serial_by_name\": {\"a\": 1}}", {},
                 "cannot decode number into the serial of \"a\""},
        LoadCase{"NullSerial", "{\"serial_by_name\": {\"a\": null}}", {}, "cannot decode null into the serial of \"a\""},
        LoadCase{"TooDeep", "{\"x\": " + std::string(20000, '[') + std::string(20000, ']') + "}", {},
                 "exceeded max depth"}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(LoadFileTest, EmptyFileCauseIsEndOfInput) {
  TempDir td;
  spit(td / "state.json", "");
  auto loaded = Load(td / "state.json");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(base::is(loaded.error(), base::Code::kEOF));
}

TEST(LoadFileTest, MissingFileIsEmptyStateAndNotCreated) {
  TempDir td;
  const std::string path = td / "nested/state.json";
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_TRUE((*loaded)->SerialByName.empty());
  EXPECT_FALSE(std::filesystem::exists(td / "nested"));
}

// The ENOENT sits under two wrappers, so Load has to look for the not-exist code down the chain;
// checking just the outermost error would turn a missing file into a failure.
TEST(LoadFileTest, NotExistRecognisedThroughWrapping) {
  Replace rf(readFile, [](const std::string& p) -> base::Result<std::string> {
    return base::fail(base::wrap("layer", base::wrap("open " + p, base::sysError("", ENOENT))));
  });
  auto loaded = Load("/nowhere/state.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_TRUE((*loaded)->SerialByName.empty());
}

TEST(LoadFileTest, OtherReadErrorsNameTheFile) {
  TempDir td;
  // Opening a directory for reading succeeds and the read then fails, which is why the inner text
  // says `read` here and `open` in the denied case below.
  auto dirAtPath = Load(td.path());
  ASSERT_FALSE(dirAtPath.has_value());
  EXPECT_EQ(dirAtPath.error().text(), "read state file " + td.path() + ": read " + td.path() + ": is a directory");

  // Injected, because root can read a file whatever its permission bits, so a real chmod would not
  // reliably give EACCES.
  Replace rf(readFile, [](const std::string& p) -> base::Result<std::string> {
    return base::fail(base::sysError("open " + p, EACCES));
  });
  auto denied = Load("/x/state.json");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().text(), "read state file /x/state.json: open /x/state.json: permission denied");
  EXPECT_TRUE(base::is(denied.error(), base::Code::kPermission));
}

TEST(StateTest, GetAndSet) {
  auto st = New();
  EXPECT_EQ(st->Get("web"), std::make_pair(std::string(), false));
  st->Set("web", "1");
  st->Set("web", "2");
  st->Set("", "");
  EXPECT_EQ(st->Get("web"), std::make_pair(std::string("2"), true));
  EXPECT_EQ(st->Get(""), std::make_pair(std::string(), true)) << "an empty serial is still recorded";
  // Three calls leave two entries: the second Set of web replaced the first, and the empty name is
  // a key like any other.
  EXPECT_EQ(st->SerialByName.size(), 2u);
}

TEST(DefaultPathTest, OnlyExactDevelopmentIsSpecial) {
  EXPECT_EQ(DefaultPath("development"), "temp/state.json");
  // The name is neither trimmed nor case-folded, so a leading blank, a final line feed or a
  // capital D is enough to give the production path.
  for (const char* env : {"production", "", "Development", " development", "development\n", "dev"}) {
    EXPECT_EQ(DefaultPath(env), "/var/lib/quorvalin/state.json") << env;
  }
}

}  // namespace
}  // namespace quorvalin::state
