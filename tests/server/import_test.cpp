// The upload of a model file the user already has: streamed to the models folder,
// checked against the catalogue, refused with a reason and without leftovers.
#include <openssl/evp.h>

#include <filesystem>

#include "models/catalogue.h"
#include "server/server_fixture.h"

namespace orvane::server::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvane::testing::ReadFile;
using orvane::testing::WriteFile;

// Larger than the service's bound for ordinary bodies, which an upload is not held to.
constexpr int64_t kSize = 3 << 20;

std::string Sha256Hex(const std::string& data) {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), sum, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[sum[i] >> 4];
        hex += kHex[sum[i] & 0xf];
    }
    return hex;
}

std::string Content() {
    std::string data(static_cast<size_t>(kSize), '\0');
    uint32_t x = 7;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

class ImportRouteTest : public ServerTest {
protected:
    // The catalogue's first model, shrunk to a file the test can make.
    void AdjustAppOptions(app::Options& options) override {
        models::Spec spec = models::Catalogue()[0];
        spec.SizeBytes = kSize;
        spec.SHA256 = Sha256Hex(content);
        options.Models.Catalogue = {spec};
        id = spec.ID;
    }

    // Headers of an upload as the page sends it.
    httplib::Headers Binary() const {
        return {{"Content-Type", "application/octet-stream"}, {"Authorization", "Bearer " + server_->Token()}};
    }

    Reply Upload(const std::string& body, const std::string& target) {
        return Send({.method = "POST", .path = "/api/models/import?id=" + target, .body = body, .headers = Binary()});
    }

    // Names in the models folder other than the model's own file.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        const fs::path dir = DataDir() / "models";
        if (!fs::exists(dir)) return names;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.path().filename() != id) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    const std::string content = Content();
    std::string id;
};

TEST_F(ImportRouteTest, TheCataloguesFileIsAddedAndAnnounced) {
    auto events = OpenEvents();
    ASSERT_TRUE(events->WaitFor([](const StreamItem& item) { return item.type == "state"; }));

    Reply reply = Upload(content, id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const Json rows = reply.JSON();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["installed"], true);
    EXPECT_EQ(rows[0]["local_path"], (DataDir() / "models" / id).string());
    EXPECT_EQ(ReadFile(DataDir() / "models" / id), content);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(app_->ModelManager().IsInstalled(id));
    // The dashboard hears of the new model like of a finished download.
    EXPECT_TRUE(events->WaitFor([](const StreamItem& item) { return item.type == "state"; }));
}

TEST_F(ImportRouteTest, RefusalsSayWhyAndLeaveNothingBehind) {
    std::string wrong = content;
    wrong[100] = static_cast<char>(wrong[100] ^ 1);
    const std::string digestError = "the file is not " + id + ": its SHA-256 " + Sha256Hex(wrong) +
                                    " differs from the published " + Sha256Hex(content) + ", so it was not added";
    struct Case {
        const char* name;
        Call call;
        int status;
        std::string error;
    };
    const httplib::Headers binary = Binary();
    for (const Case& c : std::vector<Case>{
             {"another file of the right size",
              {.method = "POST", .path = "/api/models/import?id=" + id, .body = wrong, .headers = binary},
              400,
              digestError},
             {"a file of another size",
              {.method = "POST", .path = "/api/models/import?id=" + id, .body = "ggml", .headers = binary},
              400,
              "the file has 4 bytes, but " + id + " has " + std::to_string(kSize)},
             {"a model outside the catalogue",
              {.method = "POST", .path = "/api/models/import?id=ggml-nope.bin", .body = content, .headers = binary},
              400,
              "unknown model \"ggml-nope.bin\""},
             {"a form instead of the file",
              {.method = "POST",
              .path = "/api/models/import?id=" + id,
              .body = "--x\r\n\r\n--x--\r\n",
              .headers = {{"Content-Type", "multipart/form-data; boundary=x"},
                          {"Authorization", "Bearer " + server_->Token()}}},
              415,
              "the upload must be the model file itself, not a form"},
             {"an empty body",
              {.method = "POST", .path = "/api/models/import?id=" + id},
              400,
              "the file has 0 bytes, but " + id + " has " + std::to_string(kSize)},
             {"no token",
              {.method = "POST",
              .path = "/api/models/import?id=" + id,
              .body = "ggml",
              .headers = {{"Content-Type", "application/octet-stream"}},
              .withToken = false},
              401,
              "unauthorized"},
         }) {
        SCOPED_TRACE(c.name);
        Reply reply = Send(c.call);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.JSON(), Json({{"error", c.error}})) << reply.body;
        EXPECT_FALSE(app_->ModelManager().IsInstalled(id));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
    EXPECT_EQ(Get("/api/models/import?id=" + id).status, 405);
    // The service goes on answering.
    EXPECT_EQ(Get("/api/models").status, 200);
}

TEST_F(ImportRouteTest, OtherRoutesKeepTheirBodyBound) {
    Reply reply = Send({.method = "PUT", .path = "/api/settings", .body = content});
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "request body too large\n");
    EXPECT_EQ(Get("/api/settings").status, 200);
}

}  // namespace
}  // namespace orvane::server::testing
