// The real program, started as a child process in a private world: its own data
// folder, runtime folder, home and model folders, a local version-policy server and
// a local model host, and nothing reaching beyond loopback.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "program/process.h"
#include "server/api_client.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace orvane::program::testing {

using namespace std::chrono_literals;
using server::testing::Call;
using server::testing::EventClient;
using server::testing::kWait;
using server::testing::Reply;
using server::testing::StreamItem;

// The program binary built with the tests.
inline const std::string kProgram = ORVANE_PROGRAM;

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The private environment every run of the test gets.
    EnvChanges Env() const;
    std::filesystem::path DataDir() const { return dir_ / "data"; }
    std::filesystem::path RuntimeDir() const { return dir_ / "run"; }
    std::filesystem::path ModelsDir() const { return dir_ / "models"; }

    // Runs a one-shot command of the program to its end.
    RunResult RunOnce(const std::vector<std::string>& args, const EnvChanges& extra = {});

    // Starts the program (headless unless args say otherwise) and waits for its
    // dashboard URL; fails the test when it does not come.
    void Start(std::vector<std::string> args = {"--headless-ui"});
    // The same, with the program run by a launcher (its path and arguments first),
    // such as prlimit.
    void StartUnder(std::vector<std::string> launcher, std::vector<std::string> args = {"--headless-ui"});
    // Takes the dashboard URL that a windowed run started with a hand-off pipe gives.
    void TakeHandedOffURL();
    // Ends the running program with the signal; returns how it ended.
    Exit Stop(int signal);

    Reply Send(const Call& call) { return server::testing::SendRequest(port_, token_, call); }
    Reply Get(const std::string& path) { return Send({.path = path}); }
    Reply Post(const std::string& path, const std::string& body) {
        return Send({.method = "POST", .path = path, .body = body});
    }
    std::unique_ptr<EventClient> OpenEvents() {
        return std::make_unique<EventClient>(port_, "/api/events?token=" + token_);
    }

    // Writes a tiny Whisper model under the catalogue name into the shared models
    // folder, grown (sparsely) to the catalogue's size so that it counts as installed.
    void InstallTinyModel(const std::string& id, int64_t sizeBytes);
    // The same, but one that whisper.cpp loads: it takes half the catalogue's size,
    // the least that counts as installed.
    void InstallLoadableTinyModel(const std::string& id, int64_t sizeBytes);
    // The catalogue's entry for a model, as the program lists it.
    nlohmann::ordered_json ModelRow(const std::string& id);

    // What a dictation test says into the microphone, and what it may expect back.
    struct Dictation {
        std::string model;             // the catalogue name of the model in use
        std::filesystem::path speech;  // the sentence spoken, as a WAV file
        std::string sentence;          // its text
        bool realModel = false;        // whether the real model hears it word for word
    };
    // Sets up a user who dictates: the first spoken sentence as a WAV file, the tiny
    // English model installed (the real one where the test command provides it, else a
    // generated one that whisper.cpp loads and that yields the same words whatever it
    // hears), and it and the microphone chosen in the settings.
    void SetUpDictation(const std::string& inputDeviceId, Dictation& out);
    // Waits for the dictation to reach the history and gives its text, which is the
    // sentence's words where the real model heard it.
    void AwaitDictated(EventClient& events, const Dictation& dictation, std::string& text);

    void takeURL(const std::string& url);

    orvane::testing::TempDir dir_;
    orvane::testing::LoopbackServer policy_;
    orvane::testing::LoopbackServer modelHost_;
    std::unique_ptr<Process> process_;
    std::string url_;
    std::string addr_;
    std::string token_;
    int port_ = 0;
};

}  // namespace orvane::program::testing
