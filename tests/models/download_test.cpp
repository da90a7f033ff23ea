#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include "helpers.h"
#include "model_server.h"
#include "models/manager.h"
#include "support/temp_dir.h"

namespace orvane::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::testing::EventLog;
using orvane::testing::GeneratedBytes;
using orvane::testing::MakeSparseFile;
using orvane::testing::ModelServer;
using orvane::testing::PauseLog;
using orvane::testing::ReadFile;
using orvane::testing::Reply;
using orvane::testing::ScopedEnv;
using orvane::testing::SeenRequest;
using orvane::testing::Sha256Hex;
using orvane::testing::TempDir;
using orvane::testing::WaitUntil;
using orvane::testing::WriteFile;

constexpr int64_t kSize = 300000;
const std::string kID = "test-model.bin";

std::vector<std::string> Ranges(const std::vector<SeenRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.range);
    return out;
}

// A generated model file served from loopback, with a one-entry catalogue pointing at
// it. Pauses between attempts are recorded instead of waited out.
class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() : content(GeneratedBytes(kSize)), server(content) {}

    Spec Entry(const std::string& path = "/model.bin", const std::string& id = kID) const {
        Spec spec;
        spec.ID = id;
        spec.Name = "Test model";
        spec.SizeBytes = kSize;
        spec.URL = server.url(path);
        spec.SHA256 = Sha256Hex(content);
        return spec;
    }

    ManagerOptions Options(std::vector<Spec> catalogue = {}) {
        ManagerOptions options;
        options.Catalogue = catalogue.empty() ? std::vector<Spec>{Entry()} : std::move(catalogue);
        options.Pause = pauses.Func();
        return options;
    }

    std::unique_ptr<Manager> Start(ManagerOptions options, const std::string& id = kID) {
        auto manager = NewManager(dir.string(), events.Callback(), std::move(options));
        auto started = manager->StartDownload(id);
        EXPECT_TRUE(started) << started.error().Message();
        return manager;
    }

    int64_t PartialSize(const std::string& id = kID) const {
        std::error_code ec;
        auto size = fs::file_size(dir / (id + ".part"), ec);
        return ec ? -1 : static_cast<int64_t>(size);
    }

    // The content with the one byte the server's wrong replies change.
    std::string WrongContent() const {
        std::string wrong = content;
        wrong[wrong.size() / 2] = static_cast<char>(wrong[wrong.size() / 2] ^ 0x5a);
        return wrong;
    }

    TempDir tmp;
    fs::path dir = tmp / "data/models";
    fs::path partial = dir / (kID + ".part");
    fs::path final_file = dir / kID;
    std::string content;
    ModelServer server;
    EventLog events;
    PauseLog pauses;
    // A mirror is set throughout: entries that are not on the model host never use it.
    ScopedEnv mirror{"ORVANE_MODEL_BASE_URL", server.url("/mirror/")};
};

TEST_F(DownloadTest, FreshDownloadIsVerifiedThenRenamed) {
    auto begun = std::chrono::steady_clock::now();
    auto manager = Start(Options());
    ProgressEvent last = events.WaitDone(kID);
    auto elapsed = std::chrono::steady_clock::now() - begun;

    EXPECT_EQ(last, (ProgressEvent{kID, 100, kSize, kSize, true, ""}));
    EXPECT_EQ(ReadFile(final_file), content);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(orvane::testing::Mode(dir), 0755u);
    EXPECT_EQ(server.Requests(), (std::vector<SeenRequest>{{"/model.bin", ""}}));

    auto all = events.All();
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all.front(), (ProgressEvent{kID, 0, 0, kSize, false, ""}));
    // The end of the transfer and the verified file both show 99; only the final event shows 100.
    EXPECT_EQ(all[all.size() - 3], (ProgressEvent{kID, 99, kSize, kSize, false, ""}));
    EXPECT_EQ(all[all.size() - 2], (ProgressEvent{kID, 99, kSize, kSize, false, ""}));
    // Reports within the transfer come at most once per 200 ms.
    EXPECT_LE(static_cast<int64_t>(all.size() - 4), elapsed / 200ms);
    for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].Downloaded, all[i - 1].Downloaded);

    const Status row = manager->List("").front();
    EXPECT_TRUE(row.Installed);
    EXPECT_FALSE(row.Downloading);
    EXPECT_EQ(row.LocalPath, final_file.string());
    EXPECT_TRUE(pauses.All().empty());
}

TEST_F(DownloadTest, ResumesFromThePartialFile) {
    WriteFile(partial, content.substr(0, 100000));
    auto manager = Start(Options());
    EXPECT_EQ(events.All().front(), (ProgressEvent{kID, 33, 100000, kSize, false, ""}));
    EXPECT_EQ(events.WaitDone(kID).Error, "");
    EXPECT_EQ(ReadFile(final_file), content);
    EXPECT_EQ(server.Requests(), (std::vector<SeenRequest>{{"/model.bin", "bytes=100000-"}}));
}

// The published size of "ggml-base.en.bin" with a sparse partial file of 40 000 000 bytes,
// fetched from the mirror that ORVANE_MODEL_BASE_URL names.
TEST_F(DownloadTest, CatalogueModelResumesAtItsOffsetFromTheMirror) {
    MakeSparseFile(dir / "ggml-base.en.bin.part", 40000000);
    server.Script({Reply::Status(404)});
    ManagerOptions options;
    options.Pause = pauses.Func();
    auto manager = Start(std::move(options), "ggml-base.en.bin");
    EXPECT_EQ(events.All().front(), (ProgressEvent{"ggml-base.en.bin", 27, 40000000, 147964211, false, ""}));
    EXPECT_EQ(events.WaitDone("ggml-base.en.bin"),
              (ProgressEvent{"ggml-base.en.bin", 27, 40000000, 147964211, true, "download HTTP 404"}));
    EXPECT_EQ(server.Requests(), (std::vector<SeenRequest>{{"/mirror/ggml-base.en.bin", "bytes=40000000-"}}));
    EXPECT_EQ(PartialSize("ggml-base.en.bin"), 40000000);
    EXPECT_TRUE(pauses.All().empty());
}

TEST_F(DownloadTest, ServerIgnoringTheRangeStartsOverInTheSameAttempt) {
    WriteFile(partial, GeneratedBytes(50000, 7));
    server.Script({Reply::Of(Reply::kIgnoreRange)});
    auto manager = Start(Options());
    EXPECT_EQ(events.WaitDone(kID).Error, "");
    EXPECT_EQ(ReadFile(final_file), content);
    EXPECT_EQ(Ranges(server.Requests()), (std::vector<std::string>{"bytes=50000-"}));
    EXPECT_TRUE(pauses.All().empty());
}

TEST_F(DownloadTest, WholePartialFiles) {
    // Size unknown to the catalogue: a 416 whose total equals the partial size means done.
    {
        Spec unsized = Entry();
        unsized.SizeBytes = 0;
        WriteFile(partial, content);
        server.Script({Reply::Status(416, "bytes */" + std::to_string(kSize))});
        auto manager = Start(Options({unsized}));
        EXPECT_EQ(events.All().front(), (ProgressEvent{kID, 0, kSize, 0, false, ""}));
        EXPECT_EQ(events.WaitDone(kID).Error, "");
        EXPECT_EQ(ReadFile(final_file), content);
        EXPECT_EQ(Ranges(server.Requests()), (std::vector<std::string>{"bytes=300000-"}));
    }
    // Any other 416 throws the partial file away and starts again at once.
    {
        fs::remove(final_file);
        Spec unsized = Entry();
        unsized.SizeBytes = 0;
        WriteFile(partial, content.substr(0, 1000));
        server.Script({Reply::Status(416, "bytes */" + std::to_string(kSize))});
        auto manager = Start(Options({unsized}));
        EXPECT_EQ(events.WaitDone(kID).Error, "");
        EXPECT_EQ(ReadFile(final_file), content);
        EXPECT_EQ(Ranges(server.Requests()), (std::vector<std::string>{"bytes=300000-", "bytes=1000-", ""}));
        EXPECT_TRUE(pauses.All().empty());
    }
    // A partial file of the catalogue size is verified without asking the server.
    {
        fs::remove(final_file);
        WriteFile(partial, content);
        auto manager = Start(Options());
        EXPECT_EQ(events.WaitDone(kID).Error, "");
        EXPECT_EQ(server.Requests().size(), 3u);
    }
}

TEST_F(DownloadTest, OversizedPartialFileIsDeletedBeforeTheRequest) {
    WriteFile(partial, content + "0123456789");
    auto manager = Start(Options());
    EXPECT_EQ(events.All().front(), (ProgressEvent{kID, 0, 0, kSize, false, ""}));
    EXPECT_EQ(events.WaitDone(kID).Error, "");
    EXPECT_EQ(ReadFile(final_file), content);
    EXPECT_EQ(Ranges(server.Requests()), (std::vector<std::string>{""}));
}

TEST_F(DownloadTest, WrongContentRangeRestartsFromZero) {
    WriteFile(partial, content.substr(0, 1000));
    server.Script({Reply::Range("bytes 5-9/" + std::to_string(kSize))});
    auto manager = Start(Options());
    EXPECT_EQ(events.WaitDone(kID).Error, "");
    EXPECT_EQ(ReadFile(final_file), content);
    EXPECT_EQ(Ranges(server.Requests()), (std::vector<std::string>{"bytes=1000-", ""}));
    auto all = events.All();
    EXPECT_EQ(all.at(1), (ProgressEvent{kID, 0, 0, kSize, false, ""}));
    EXPECT_TRUE(pauses.All().empty());
}

TEST_F(DownloadTest, AnswersOfAnotherSizeAreRefused) {
    const std::string published = "differs from the published size of 300000 bytes";
    struct Case {
        std::string name;
        int64_t partial;  // bytes already there, 0 for none
        Reply reply;
        std::string want;
        int64_t kept;  // the partial file's size afterwards, -1 for none
    };
    const std::vector<Case> cases = {
        {"endless stream", 0, Reply::Of(Reply::kEndless), "download exceeds the published size of 300000 bytes", -1},
        {"longer file", 0, Reply::Of(Reply::kLength, kSize + 1000), "download of 301000 bytes " + published, -1},
        {"shorter file", 0, Reply::Of(Reply::kLength, kSize - 1000), "download of 299000 bytes " + published, -1},
        {"resume of a larger file", 1000, Reply::Range("bytes 1000-399999/400000"),
         "download of 400000 bytes " + published, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(partial);
        if (c.partial > 0) WriteFile(partial, content.substr(0, static_cast<size_t>(c.partial)));
        const auto requests = server.Requests().size();
        const int64_t sent = server.BytesSent();
        server.Script({c.reply});
        auto manager = Start(Options());
        EXPECT_EQ(events.WaitDone(kID).Error, c.want);
        EXPECT_EQ(server.Requests().size(), requests + 1);
        EXPECT_EQ(PartialSize(), c.kept);
        EXPECT_FALSE(fs::exists(final_file));
        // Only what the connection had buffered when the download stopped reading.
        EXPECT_LT(server.BytesSent() - sent, kSize + (16 << 20));
    }
    EXPECT_TRUE(pauses.All().empty());
}

TEST_F(DownloadTest, WriteErrorRemovesThePartialFile) {
    // The file-size limit makes the write fail as a full disk would.
    struct FileSizeLimit {
        explicit FileSizeLimit(rlim_t bytes) {
            ::getrlimit(RLIMIT_FSIZE, &saved);
            handler = std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit = saved;
            limit.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &saved);
            std::signal(SIGXFSZ, handler);
        }
        rlimit saved{};
        void (*handler)(int) = nullptr;
    };
    std::string error;
    std::string failure;
    {
        FileSizeLimit limit(100000);
        auto manager = Start(Options());
        error = events.WaitDone(kID).Error;
        failure = manager->List("").front().Failure;
    }
    EXPECT_EQ(error, "write " + partial.string() + ": File too large");
    EXPECT_EQ(failure, "There is no room for the model on the disk; the partial download was removed");
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(final_file));
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(pauses.All().empty());
}

TEST_F(DownloadTest, TheListKeepsWhyTheLastDownloadFailedUntilTheNextOne) {
    struct Case {
        Reply reply;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {Reply::Status(403), "The model host refused the download (HTTP 403)"},
        {Reply::Status(404), "The model host does not have this file (HTTP 404)"},
        {Reply::Status(505), "The model host refused the download (HTTP 505)"},
        {Reply::Of(Reply::kWrongBytes), "The file did not match its published checksum and was removed"},
        {Reply::Of(Reply::kLength, kSize + 1),
         "The model host offered a file of another size than published, so it was not downloaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        server.Script({c.reply});
        auto manager = Start(Options());
        const std::string error = events.WaitDone(kID).Error;
        Status row = manager->List("").front();
        EXPECT_EQ(row.Failure, c.failure);
        EXPECT_EQ(row.Error, error);
        EXPECT_EQ(ToJSON(row)["failure"], c.failure);

        // The next attempt starts clean, and a cancel is a pause, not a failure.
        server.Script({Reply::Of(Reply::kStallAfter, 1000)});
        ASSERT_TRUE(manager->StartDownload(kID));
        row = manager->List("").front();
        EXPECT_TRUE(row.Downloading);
        EXPECT_EQ(row.Failure, "");
        ASSERT_TRUE(WaitUntil([&] { return PartialSize() == 1000; }));
        manager->CancelDownload(kID);
        EXPECT_EQ(events.WaitDone(kID).Error, "context canceled");
        row = manager->List("").front();
        EXPECT_EQ(row.Failure, "");
        EXPECT_EQ(row.Error, "");
        EXPECT_FALSE(ToJSON(row).contains("failure"));
        fs::remove(partial);
    }
}

TEST_F(DownloadTest, FailuresInARowPauseLongerAndGiveUpAfterTheSixth) {
    server.Script(std::vector<Reply>(6, Reply::Status(503)));
    auto manager = Start(Options());
    EXPECT_EQ(events.WaitDone(kID).Error, "download HTTP 503");
    EXPECT_EQ(manager->List("").front().Failure, "The model host kept failing (HTTP 503); try again later");
    EXPECT_EQ(pauses.All(), (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s, 4s, 8s}));
    EXPECT_EQ(server.Requests().size(), 6u);
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(DownloadTest, AnAttemptThatBringsDataResetsTheFailureCount) {
    server.Script({Reply::Status(503), Reply::Status(429), Reply::Of(Reply::kDropAfter, 1000), Reply::Status(500),
                   Reply::Of(Reply::kShortRange, 2000)});
    auto manager = Start(Options());
    EXPECT_EQ(events.WaitDone(kID).Error, "");
    EXPECT_EQ(ReadFile(final_file), content);
    // The short answer is a truncated transfer that brought data, so it pauses the base time too.
    EXPECT_EQ(pauses.All(), (std::vector<std::chrono::nanoseconds>{500ms, 1s, 500ms, 500ms, 500ms}));
    EXPECT_EQ(Ranges(server.Requests()),
              (std::vector<std::string>{"", "", "", "bytes=1000-", "bytes=1000-", "bytes=3000-"}));
}

TEST_F(DownloadTest, OtherStatusesFailAtOnce) {
    server.Script({Reply::Status(403)});
    auto manager = Start(Options());
    EXPECT_EQ(events.WaitDone(kID).Error, "download HTTP 403");
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(pauses.All().empty());
}

TEST_F(DownloadTest, GivesUpAfterFiftyAttempts) {
    // Every attempt brings one byte, so the failure count never grows.
    server.Script(std::vector<Reply>(60, Reply::Of(Reply::kDropAfter, 1)));
    auto manager = Start(Options());
    EXPECT_EQ(events.WaitDone(kID).Error, "download exceeded maximum resume attempts");
    EXPECT_EQ(server.Requests().size(), 50u);
    EXPECT_EQ(PartialSize(), 50);
}

TEST_F(DownloadTest, ResumedDataThatFailsTheDigestIsFetchedAgainOnce) {
    WriteFile(partial, GeneratedBytes(1000, 9));
    auto manager = Start(Options());
    EXPECT_EQ(events.WaitDone(kID).Error, "");
    EXPECT_EQ(ReadFile(final_file), content);
    EXPECT_EQ(Ranges(server.Requests()), (std::vector<std::string>{"bytes=1000-", ""}));
    bool restarted = false;
    for (const auto& e : events.All()) restarted |= e.Downloaded == 0 && !e.Done;
    EXPECT_TRUE(restarted);
}

TEST_F(DownloadTest, DigestMismatchFailures) {
    const std::string want = "SHA-256 mismatch: got " + Sha256Hex(WrongContent()) + " want " + Sha256Hex(content);
    // Resumed, then wrong again from zero.
    {
        WriteFile(partial, content.substr(0, 1000));
        server.Script({Reply::Of(Reply::kWrongBytes), Reply::Of(Reply::kWrongBytes)});
        auto manager = Start(Options());
        EXPECT_EQ(events.WaitDone(kID).Error, want);
        EXPECT_EQ(Ranges(server.Requests()), (std::vector<std::string>{"bytes=1000-", ""}));
    }
    // Fresh: no second try.
    {
        server.Script({Reply::Of(Reply::kWrongBytes)});
        auto manager = Start(Options());
        EXPECT_EQ(events.WaitDone(kID).Error, want);
        EXPECT_EQ(server.Requests().size(), 3u);
    }
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(final_file));
    EXPECT_TRUE(pauses.All().empty());
}

TEST_F(DownloadTest, StalledBodyIsRetriedFromWhereItStopped) {
    server.Script({Reply::Of(Reply::kStallAfter, 100000)});
    ManagerOptions options = Options();
    // Long enough that a busy machine does not pause the healthy part of the transfer that long.
    options.IdleTimeout = 1s;
    auto manager = Start(std::move(options));
    EXPECT_EQ(events.WaitDone(kID).Error, "");
    EXPECT_EQ(ReadFile(final_file), content);
    EXPECT_EQ(Ranges(server.Requests()), (std::vector<std::string>{"", "bytes=100000-"}));
    EXPECT_EQ(pauses.All(), (std::vector<std::chrono::nanoseconds>{500ms}));
}

TEST_F(DownloadTest, StallsBeforeAndAfterTheHeadersAreToldApart) {
    struct Case {
        Reply reply;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{{Reply::Of(Reply::kStallAfter, 0), "download read stall timeout"},
                                           {Reply::Of(Reply::kStallHeaders), "download response stall timeout"}}) {
        server.Script({c.reply, c.reply});
        ManagerOptions options = Options();
        options.IdleTimeout = 300ms;
        options.MaxRetries = 1;
        auto manager = Start(std::move(options));
        EXPECT_EQ(events.WaitDone(kID).Error, c.want);
        EXPECT_EQ(manager->List("").front().Failure,
                  "The connection to the model host stalled: no data came for too long");
    }
    EXPECT_EQ(server.Requests().size(), 4u);
}

TEST_F(DownloadTest, RunningDownloadRefusesASecondStartAndCancelKeepsThePartialFile) {
    server.Script({Reply::Of(Reply::kStallAfter, 100000)});
    auto manager = Start(Options());
    ASSERT_TRUE(WaitUntil([&] { return PartialSize() == 100000; }));

    auto again = manager->StartDownload(kID);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "download already in progress");
    Status row = manager->List("").front();
    EXPECT_TRUE(row.Downloading);
    EXPECT_EQ(row.TotalBytes, kSize);

    manager->CancelDownload(kID);
    ProgressEvent last = events.WaitDone(kID);
    EXPECT_TRUE(last.Done);
    EXPECT_EQ(last.Error, "context canceled");
    EXPECT_EQ(PartialSize(), 100000);
    row = manager->List("").front();
    EXPECT_FALSE(row.Downloading);
    EXPECT_EQ(row.PartialBytes, 100000);
    EXPECT_EQ(row.Progress, 33);
    EXPECT_TRUE(pauses.All().empty());

    auto unknown = manager->StartDownload("x\"y");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Message(), "unknown model \"x\\\"y\"");
}

TEST_F(DownloadTest, CancelEndsThePauseBetweenAttempts) {
    server.Script({Reply::Status(503)});
    ManagerOptions options = Options();
    options.Pause = nullptr;  // the real wait on the download's context
    options.RetryBaseDelay = std::chrono::minutes(10);
    auto manager = Start(std::move(options));
    ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() == 1; }));
    manager->CancelDownload(kID);
    EXPECT_EQ(events.WaitDone(kID).Error, "context canceled");
    EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(DownloadTest, InterruptedDownloadResumesInANewManager) {
    server.Script({Reply::Of(Reply::kStallAfter, 120000)});
    auto first = Start(Options());
    ASSERT_TRUE(WaitUntil([&] { return PartialSize() == 120000; }));
    first.reset();  // the program ends: downloads are cancelled and their workers joined
    EXPECT_EQ(events.All().back().Error, "context canceled");

    EventLog second_events;
    auto second = NewManager(dir.string(), second_events.Callback(), Options());
    ASSERT_TRUE(second->StartDownload(kID));
    EXPECT_EQ(second_events.All().front(), (ProgressEvent{kID, 40, 120000, kSize, false, ""}));
    EXPECT_EQ(second_events.WaitDone(kID).Error, "");
    EXPECT_EQ(ReadFile(final_file), content);
    EXPECT_EQ(Ranges(server.Requests()), (std::vector<std::string>{"", "bytes=120000-"}));
}

TEST_F(DownloadTest, CancelAllAndDeleteStopRunningDownloads) {
    server.Script({Reply::Of(Reply::kStallAfter, 1000), Reply::Of(Reply::kStallAfter, 2000)});
    auto manager = NewManager(dir.string(), events.Callback(),
                              Options({Entry("/model.bin", "a.bin"), Entry("/model.bin", "b.bin")}));
    ASSERT_TRUE(manager->StartDownload("a.bin"));
    ASSERT_TRUE(WaitUntil([&] { return PartialSize("a.bin") == 1000; }));
    ASSERT_TRUE(manager->StartDownload("b.bin"));
    ASSERT_TRUE(WaitUntil([&] { return PartialSize("b.bin") == 2000; }));
    manager->CancelAll();
    EXPECT_EQ(events.WaitDone("a.bin").Error, "context canceled");
    EXPECT_EQ(events.WaitDone("b.bin").Error, "context canceled");

    // Delete waits for the download to stop before removing its file.
    server.Script({Reply::Of(Reply::kStallAfter, 1000)});
    ASSERT_TRUE(manager->StartDownload("a.bin"));
    ASSERT_TRUE(WaitUntil([&] { return PartialSize("a.bin") == 1000; }));
    ASSERT_TRUE(manager->Delete("a.bin"));
    EXPECT_EQ(PartialSize("a.bin"), -1);
    ProgressEvent last = events.All().back();
    EXPECT_EQ(last.ModelID, "a.bin");
    EXPECT_EQ(last.Error, "context canceled");
    EXPECT_EQ(PartialSize("b.bin"), 2000);
}

TEST_F(DownloadTest, RedirectsStopAfterTenRequestsAndKeepTheRange) {
    WriteFile(partial, content.substr(0, 5000));
    auto manager = Start(Options({Entry("/hop/8")}));  // nine redirects, ten requests
    EXPECT_EQ(events.WaitDone(kID).Error, "");
    EXPECT_EQ(ReadFile(final_file), content);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 10u);
    EXPECT_EQ(requests.back().path, "/model.bin");
    EXPECT_EQ(Ranges(requests), std::vector<std::string>(10, "bytes=5000-"));

    for (const char* start : {"/hop/9", "/hop/10"}) {
        ManagerOptions options = Options({Entry(start)});
        options.MaxRetries = 1;
        auto failing = Start(std::move(options));
        EXPECT_EQ(events.WaitDone(kID).Error, "stopped after 10 redirects") << start;
    }
    // Two attempts of ten requests each for each of the two chains.
    EXPECT_EQ(server.Requests().size(), 10u + 40u);
}

}  // namespace
}  // namespace orvane::models
