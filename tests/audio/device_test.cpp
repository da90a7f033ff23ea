/*
 * Checks the parts around capture that need no working sound server: turning source names into
 * fixed-size ids and hex, choosing and shortening the names to list, routing level reports to
 * handlers by numeric id, and the JSON form of the results. The recorder and the device listing
 * are run only against idle or failing conditions, with a local listener standing in for a server
 * that hangs.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "audio/device_id.h"
#include "audio/recorder.h"

namespace orvane::audio {
namespace {

TEST(DeviceIdTest, SourceNameRoundTripsThroughHex) {
    std::string name = "alsa_input.pci-0000_00_1f.3.analog-stereo";
    std::string hex = encodeDeviceId(deviceIdOf(name));
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(hex.substr(0, 8), "616c7361");  // "alsa"
    // An id is 256 bytes, so 512 digits. This name has 41 characters, so the digits from position
    // 82 on are zero padding.
    EXPECT_EQ(hex.substr(2 * name.size()), std::string(512 - 2 * name.size(), '0'));
    auto decoded = decodeDeviceId(hex);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, deviceIdOf(name));

    std::string upper = hex;
    // Encoding writes lower case, but decoding takes either. The cast to unsigned char matters
    // because toupper is undefined for negative values other than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(decodeDeviceId(upper), decoded);
}

TEST(DeviceIdTest, OnlyExactly256WellFormedBytesDecode) {
    std::string good = encodeDeviceId(deviceIdOf("mic"));
    std::string bad_pair = good;
    bad_pair[10] = 'g';
    // The lengths stand for an odd digit count, 255 bytes, 257 bytes and 3 bytes. The pair with
    // 'g' and the one with a space have the right length of 512, so they must be refused for their
    // characters; a parser that skips leading blanks would let " 1" through.
    const std::string cases[] = {
        "",
        good.substr(0, 511),
        good.substr(0, 510),
        good + "00",
        bad_pair,
        "6d6963",  // "mic" without the padding: only 3 bytes
        std::string(510, '0') + " 1",
    };
    for (const auto& hex : cases) EXPECT_FALSE(decodeDeviceId(hex)) << hex;
}

TEST(DeviceIdTest, LongNamesAreCutTo256Bytes) {
    std::string name(300, 'x');
    DeviceId id = deviceIdOf(name);
    // A name that fills all 256 bytes leaves no room for a terminating zero, so code reading an id
    // back must stop at its size.
    EXPECT_EQ(id.back(), 'x');
    EXPECT_EQ(id, deviceIdOf(name.substr(0, 256)));
}

TEST(DeviceIdTest, MonitorsListedOnlyWithoutRealInputs) {
    const SourceEntry mic{"mic", "Built-in Microphone", false};
    const SourceEntry usb{"usb", "USB Headset", false};
    const SourceEntry mon{"sink.monitor", "Monitor of Speakers", true};
    struct Case {
        std::vector<SourceEntry> sources;
        std::vector<std::string> want;
    };
    // A monitor is dropped as soon as one real input exists, wherever it stands in the list, and
    // the remaining sources keep their order.
    const Case cases[] = {
        {{}, {}},
        {{mon}, {"sink.monitor"}},
        {{mon, mic}, {"mic"}},
        {{usb, mon, mic}, {"usb", "mic"}},
    };
    for (const Case& tc : cases) {
        std::vector<std::string> got;
        for (const auto& s : inputSources(tc.sources)) got.push_back(s.name);
        EXPECT_EQ(got, tc.want);
    }
}

TEST(DeviceIdTest, NamesAreCutAtCharacterBoundaries) {
    // Eight bytes hold at most seven of text plus the terminating zero.
    char field[8];
    copyTruncated("abc", field, sizeof(field));
    EXPECT_STREQ(field, "abc");
    copyTruncated("abcdefghij", field, sizeof(field));
    EXPECT_STREQ(field, "abcdefg");
    // "é" is two bytes; it would straddle the last byte and is left out whole.
    copyTruncated("abcdef\xc3\xa9xyz", field, sizeof(field));
    EXPECT_STREQ(field, "abcdef");
    // Five letters and the two bytes of "é" make exactly seven, so the character fits whole.
    copyTruncated("abcde\xc3\xa9xyz", field, sizeof(field));
    EXPECT_STREQ(field, "abcde\xc3\xa9");
}

TEST(LevelsCallbackTest, CopiesAtMostNineBands) {
    std::vector<Levels> seen;
    uintptr_t id = registerLevelHandler([&](const Levels& l) { seen.push_back(l); });
    const float eleven[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Bands beyond the given count stay zero and a count above nine is cut. A negative count or a
    // null pointer still produces a report, with all bands zero, which is why four are expected.
    orvaneLevelsCallback(id, eleven, 5, 0.5f);
    orvaneLevelsCallback(id, eleven, 11, 0.25f);
    orvaneLevelsCallback(id, eleven, -3, 0.125f);
    orvaneLevelsCallback(id, nullptr, 9, 0.0f);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].Bands, (std::array<float, 9>{1, 2, 3, 4, 5, 0, 0, 0, 0}));
    EXPECT_EQ(seen[0].RMS, 0.5f);
    EXPECT_EQ(seen[1].Bands, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(seen[2].Bands, (std::array<float, 9>{}));
    EXPECT_EQ(seen[3].Bands, (std::array<float, 9>{}));

    // The handler refers to the local vector, so it must be dropped before that goes out of scope.
    // Afterwards a dropped or unknown id is ignored and the count stays at four.
    dropLevelHandler(id);
    orvaneLevelsCallback(id, eleven, 9, 1.0f);
    orvaneLevelsCallback(id + 1000, eleven, 9, 1.0f);
    EXPECT_EQ(seen.size(), 4u);
}

TEST(AudioJSONTest, LevelsAndDevices) {
    Levels levels;
    levels.Bands[4] = 0.5f;
    levels.RMS = 0.25f;
    // The exact text relies on nlohmann::json sorting object keys and on 0.5 and 0.25 being exact
    // in binary; a value such as 0.1f would print with many digits.
    EXPECT_EQ(nlohmann::json(levels).dump(), R"({"bands":[0.0,0.0,0.0,0.0,0.5,0.0,0.0,0.0,0.0],"rms":0.25})");
    std::vector<DeviceInfo> devices{{"00ff", "Mic", true}};
    EXPECT_EQ(nlohmann::json(devices).dump(), R"([{"id":"00ff","is_default":true,"name":"Mic"}])");
    EXPECT_EQ(nlohmann::json(std::vector<DeviceInfo>{}).dump(), "[]");
}

TEST(NativeCaptureTest, StopWithoutRecordAndListWithoutArray) {
    float* samples = nullptr;
    uint64_t count = 0;
    EXPECT_EQ(ov_audio_stop(nullptr, &samples, &count), -1);
    ov_audio_device device{};
    // A null array, or one with room for zero devices, gives 0 even though this server path cannot
    // be reached.
    EXPECT_EQ(ov_audio_list_devices("unix:/nonexistent/orvane/native", nullptr, 4), 0);
    EXPECT_EQ(ov_audio_list_devices("unix:/nonexistent/orvane/native", &device, 0), 0);
}

TEST(RecorderTest, StopWhileIdle) {
    auto recorder = NewRecorder();
    EXPECT_FALSE(recorder->IsActive());
    Recording r = recorder->Stop();
    EXPECT_TRUE(r.Samples.empty());
    EXPECT_EQ(r.Duration.count(), 0);
}

// A loopback listener that accepts connections and never answers, like a stuck server.
class SilentListener {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
    // back. Nothing calls accept: the kernel completes connections into the backlog, so a client
    // connects and then waits for a reply that does not come.
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // The fatal ASSERT macros return from the function and cannot be used in a
            // constructor, so this records the failure and carries on.
            ADD_FAILURE() << "cannot listen on the loopback interface";
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Servers that are not there, or do not answer, fail the start and the listing
// instead of hanging, and leave the recorder idle and usable.
TEST(RecorderTest, UnreachableServersFail) {
    SilentListener silent;
    // The first two are meant to fail at connecting, through a missing socket path and a port
    // where no server is expected. The third connects, so it ends only if the code under test
    // limits its wait.
    const std::string servers[] = {
        "unix:/nonexistent/orvane/native",
        "tcp:127.0.0.1:1",
        "tcp:127.0.0.1:" + std::to_string(silent.port()),
    };
    for (const auto& server : servers) {
        auto recorder = NewRecorder(server);
        auto started = recorder->Start("", nullptr);
        // The assertion has to stop the test here, because error() is meaningful only when the
        // start has failed.
        ASSERT_FALSE(started) << server;
        EXPECT_EQ(started.error().Message(), "failed to initialize audio context") << server;
        EXPECT_FALSE(recorder->IsActive());
        EXPECT_TRUE(recorder->Stop().Samples.empty());

        auto listed = ListInputDevices(server);
        ASSERT_FALSE(listed) << server;
        EXPECT_EQ(listed.error().Message(), "failed to enumerate audio input devices");
    }
}

}  // namespace
}  // namespace orvane::audio
