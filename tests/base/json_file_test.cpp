#include "base/json_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/command.h"
#include "support/temp_dir.h"

namespace orvane::base {
namespace {

using orvane::testing::Mode;
using orvane::testing::ReadFile;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

TEST(WriteJSONAtomicTest, CreatesPrivateFolderAndFileWithIndentedJSON) {
    TempDir tmp;
    auto target = tmp / "a/b/settings.json";
    nlohmann::ordered_json value = {{"z", 1}, {"a", {{"k", "v"}}}, {"list", nlohmann::json::array()}};
    ASSERT_TRUE(writeJSONAtomic(target, value));
    EXPECT_EQ(ReadFile(target), "{\n  \"z\": 1,\n  \"a\": {\n    \"k\": \"v\"\n  },\n  \"list\": []\n}");
    EXPECT_EQ(Mode(tmp / "a"), 0700u);
    EXPECT_EQ(Mode(tmp / "a/b"), 0700u);
    EXPECT_EQ(Mode(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(tmp / "a/b/settings.json.tmp"));
}

TEST(WriteJSONAtomicTest, ReplacesExistingFileAndTightensStaleTemp) {
    TempDir tmp;
    auto target = tmp / "f.json";
    WriteFile(target, "old");
    WriteFile(tmp / "f.json.tmp", "junk from an earlier failed rename");
    std::filesystem::permissions(tmp / "f.json.tmp", std::filesystem::perms(0644));
    ASSERT_TRUE(writeJSONAtomic(target, nlohmann::json(42)));
    EXPECT_EQ(ReadFile(target), "42");
    EXPECT_EQ(Mode(target), 0600u);
}

TEST(WriteJSONAtomicTest, LinkPlantedAtTheTemporaryNameIsNotFollowed) {
    TempDir tmp;
    const auto victim = tmp / "victim.txt";
    WriteFile(victim, "precious");
    const auto target = tmp / "data/settings.json";
    std::filesystem::create_directories(tmp / "data");
    std::filesystem::create_symlink(victim, tmp / "data/settings.json.tmp");
    ASSERT_TRUE(writeJSONAtomic(target, nlohmann::json(7)));
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(ReadFile(target), "7");
    EXPECT_EQ(Mode(target), 0600u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp / "data/settings.json.tmp")));
}

// What a power cut could otherwise leave: the data reaches the disk before the rename,
// and the rename itself after it. Watched from outside with strace.
TEST(WriteJSONAtomicTest, SyncsTheFileBeforeTheRenameAndTheFolderAfterIt) {
    if (orvane::testing::runCommand("command -v strace >/dev/null").status != 0) GTEST_SKIP() << "strace is missing";
    TempDir tmp;
    const std::string target = (tmp / "settings.json").string();
    const std::string temporary = target + ".tmp";
    const std::string log = (tmp / "trace.log").string();
    // LeakSanitizer cannot run under a tracer; the write's own tests check it for leaks.
    auto traced = orvane::testing::runCommand(
        "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -e "
        "trace=openat,fsync,fdatasync,rename -o " +
        orvane::testing::shellQuote(log) + " " + orvane::testing::shellQuote(ORVANE_ATOMIC_WRITE_PROBE) + " " +
        orvane::testing::shellQuote(target) + " data");
    if (traced.status != 0 && !std::filesystem::exists(target)) GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(traced.status, 0);
    EXPECT_EQ(ReadFile(target), "data");

    std::vector<std::string> calls;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) {
        // "<pid> call(...)   = result": without the process id and the padding.
        const size_t start = line.find_first_not_of("0123456789 ");
        if (start == std::string::npos) continue;
        std::string call;
        for (char c : line.substr(start))
            if (c != ' ' || call.empty() || call.back() != ' ') call.push_back(c);
        calls.push_back(call);
    }
    // The descriptor an open of path with the given flag returned, and where it came.
    auto opened = [&](const std::string& path, const std::string& flag, size_t from) -> std::pair<size_t, std::string> {
        for (size_t i = from; i < calls.size(); ++i) {
            const std::string& call = calls[i];
            if (call.find("\"" + path + "\"") == std::string::npos || call.find(flag) == std::string::npos) continue;
            return {i, call.substr(call.rfind("= ") + 2)};
        }
        return {calls.size(), ""};
    };
    auto find = [&](const std::string& call, size_t from) {
        for (size_t i = from; i < calls.size(); ++i)
            if (calls[i] == call) return i;
        return calls.size();
    };
    const auto [openTmp, tmpFd] = opened(temporary, "O_CREAT", 0);
    ASSERT_LT(openTmp, calls.size()) << ReadFile(log);
    const size_t syncTmp = find("fsync(" + tmpFd + ") = 0", openTmp);
    const size_t renamed = find("rename(\"" + temporary + "\", \"" + target + "\") = 0", openTmp);
    EXPECT_LT(syncTmp, renamed) << ReadFile(log);
    ASSERT_LT(renamed, calls.size()) << ReadFile(log);
    const auto [openDir, dirFd] = opened(tmp.path().string(), "O_DIRECTORY", renamed);
    ASSERT_LT(openDir, calls.size()) << ReadFile(log);
    EXPECT_LT(find("fsync(" + dirFd + ") = 0", openDir), calls.size()) << ReadFile(log);
}

TEST(WriteJSONAtomicTest, ReportsFirstFailingStep) {
    TempDir tmp;
    WriteFile(tmp / "file", "x");
    // The folder cannot be created because a file is in the way.
    auto r = writeJSONAtomic(tmp / "file/sub/x.json", nlohmann::json(1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("mkdir"), std::string::npos) << r.error().Message();

    // The rename fails because the target is a non-empty folder; the old target survives.
    std::filesystem::create_directories(tmp / "dir/inner");
    r = writeJSONAtomic(tmp / "dir", nlohmann::json(1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("rename"), std::string::npos) << r.error().Message();
    EXPECT_TRUE(std::filesystem::is_directory(tmp / "dir/inner"));
}

TEST(ReadFileIfExistsTest, MissingIsNotAnError) {
    TempDir tmp;
    auto r = readFileIfExists(tmp / "none.json");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->found);
    WriteFile(tmp / "some.json", "{}");
    r = readFileIfExists(tmp / "some.json");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->found);
    EXPECT_EQ(r->bytes, "{}");
    EXPECT_FALSE(readFileIfExists(tmp.path()));  // a folder is a read error
}

}  // namespace
}  // namespace orvane::base
