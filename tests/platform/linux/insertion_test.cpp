// Insertion with the program's own bounds, under Xvfb: targets that handle the
// paste late, a clipboard owner that encodes every target on demand, a second
// dictation while the first one's restore waits, a paste that nothing fetches, and
// the clipboard manager taking the clipboard over when the program quits.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "desktop_fixture.h"

namespace orvane::platform::desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A real image, which the toolkit can turn into its other formats.
std::string redSquarePng() {
    GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 8, 8);
    gdk_pixbuf_fill(image, 0xff0000ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    std::string png;
    if (gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", nullptr, nullptr)) png.assign(buffer, size);
    g_free(buffer);
    g_object_unref(image);
    return png;
}

class InsertionTest : public ProgramBoundsTest {
protected:
    // A recording as the core shows it: the HUD's recording state, then transcribing.
    static void record() {
        Platform().UpdateHud("recording", "", "", {}, 0);
        Platform().UpdateHud("transcribing", "", "", {}, 0);
    }
    // The user's own clipboard comes back once the restore is made.
    void ExpectUsersClipboardBack(const std::string& text) {
        ASSERT_TRUE(Eventually([] { return Platform().PendingRestores() == 0; }));
        EXPECT_EQ(target_->ReadClipboard()["text"], text);
    }
};

TEST_F(InsertionTest, ATargetBusyForASecondOnThePasteGetsTheDictationAndTheClipboardAfterwards) {
    ASSERT_TRUE(target_->Own("the user's text"));
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "");
    ASSERT_TRUE(target_->Send({{"cmd", "block-on-paste"}, {"ms", 1000}}).value("ok", false));
    record();
    EXPECT_EQ(Platform().InjectText("dictated", true, true, 0, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "dictated")) << target_->Text("entry");
    ExpectUsersClipboardBack("the user's text");
}

TEST_F(InsertionTest, AClipboardManagerFetchingTheDictationDoesNotBringTheRestoreForward) {
    TargetApp manager(ORVANE_TEST_CLIPBOARD_MANAGER);
    ASSERT_TRUE(manager.Ready()) << "the clipboard manager did not start";
    ASSERT_TRUE(target_->Own("the user's text"));
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "");
    ASSERT_TRUE(target_->Send({{"cmd", "block-on-paste"}, {"ms", 1000}}).value("ok", false));
    record();
    InjectResult result = InjectFailed;
    std::jthread inserting([&] { result = Platform().InjectText("dictated", true, true, 0, false); });
    // While the target is busy a clipboard manager copies the dictation, as it does
    // every new clipboard.
    ASSERT_TRUE(Eventually([] { return Platform().PendingRestores() == 1; }));
    EXPECT_EQ(manager.Send({{"cmd", "copy"}})["text"], Hex("dictated"));
    inserting.join();
    EXPECT_EQ(result, InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "dictated")) << target_->Text("entry");
    ExpectUsersClipboardBack("the user's text");
}

TEST_F(InsertionTest, APasteThatArrivesAfterASecondIsNotCopiedAndCostsNoClipboard) {
    ASSERT_TRUE(target_->Own("the user's text"));
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "");
    // The field answers the accessibility bus throughout, unchanged for a second.
    ASSERT_TRUE(target_->Send({{"cmd", "paste-late"}, {"widget", "entry"}, {"ms", 1000}}).value("ok", false));
    record();
    EXPECT_EQ(Platform().InjectText("dictated", true, true, 0, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "dictated")) << target_->Text("entry");
    ExpectUsersClipboardBack("the user's text");
}

TEST_F(InsertionTest, AnOwnerTakingItsTimeForEachOfSevenTargetsGetsItsClipboardBack) {
    const std::string png = redSquarePng();
    ASSERT_FALSE(png.empty());
    const Json targets = {
        {"UTF8_STRING", Hex("slow text")},
        {"text/plain", Hex("slow text")},
        {"text/html", Hex("<b>slow</b> text")},
        {"image/png", Hex(png)},
        {"image/jpeg", Hex(png)},
        {"image/bmp", Hex(png)},
        {"application/x-orvane-office", Hex("office data")},
    };
    ASSERT_TRUE(target_->Send({{"cmd", "own-slowly"}, {"targets", targets}, {"ms", 120}}).value("ok", false));
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "");
    // While the user speaks the owner hands over one target of each family.
    Platform().UpdateHud("recording", "", "", {}, 0);
    const Json once = {{"UTF8_STRING", 1}, {"text/html", 1}, {"image/png", 1}};
    Json served;
    EXPECT_TRUE(Eventually([&] {
        served = target_->Send({{"cmd", "served"}})["served"];
        return served == once;
    })) << served.dump();
    Platform().UpdateHud("transcribing", "", "", {}, 0);
    EXPECT_EQ(Platform().InjectText("dictated", true, true, 0, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "dictated")) << target_->Text("entry");

    ExpectUsersClipboardBack("slow text");
    const Json after = target_->ReadClipboard();
    EXPECT_EQ(after["png"], Hex(png));
    EXPECT_EQ(target_->Send({{"cmd", "read-target"}, {"target", "text/html"}})["data"], Hex("<b>slow</b> text"));
    // The other formats of the image are offered by conversion, from the one read.
    for (const char* format : {"image/jpeg", "image/bmp"}) {
        EXPECT_NE(std::find(after["targets"].begin(), after["targets"].end(), format), after["targets"].end())
            << format << " " << after["targets"].dump();
        EXPECT_FALSE(target_->Send({{"cmd", "read-target"}, {"target", format}})["data"].is_null()) << format;
    }
    EXPECT_EQ(target_->Send({{"cmd", "served"}})["served"], once);
}

TEST_F(InsertionTest, AFileListComesBackInBothItsForms) {
    const std::string copied = "cut\nfile:///tmp/one\nfile:///tmp/two";
    ASSERT_TRUE(target_
                    ->Send({{"cmd", "own-slowly"},
                            {"targets", {{"x-special/gnome-copied-files", Hex(copied)}, {"UTF8_STRING", Hex("two")}}},
                            {"ms", 0}})
                    .value("ok", false));
    ASSERT_TRUE(target_->Focus("entry"));
    record();
    EXPECT_EQ(Platform().InjectText("dictated", true, true, 0, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "dictated")) << target_->Text("entry");
    ExpectUsersClipboardBack("two");
    EXPECT_EQ(target_->Send({{"cmd", "read-target"}, {"target", "x-special/gnome-copied-files"}})["data"], Hex(copied));
    EXPECT_EQ(target_->Send({{"cmd", "read-target"}, {"target", "text/uri-list"}})["data"],
              Hex("file:///tmp/one\r\nfile:///tmp/two\r\n"));
}

TEST_F(InsertionTest, WhatTheUserCopiesDuringTheRecordingIsWhatComesBack) {
    ASSERT_TRUE(target_->Send({{"cmd", "own-slowly"}, {"targets", {{"UTF8_STRING", Hex("older text")}}}, {"ms", 0}})
                    .value("ok", false));
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "");
    Platform().UpdateHud("recording", "", "", {}, 0);
    ASSERT_TRUE(Eventually([&] { return !target_->Send({{"cmd", "served"}})["served"].empty(); }));
    // The same application copies again: the owner is the same, only its time is new.
    ASSERT_TRUE(target_->Own("newer text"));
    Platform().UpdateHud("transcribing", "", "", {}, 0);
    EXPECT_EQ(Platform().InjectText("dictated", true, true, 0, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "dictated")) << target_->Text("entry");
    ExpectUsersClipboardBack("newer text");
}

TEST_F(InsertionTest, ASecondDictationWithinTheDelayKeepsTheUsersClipboardNotTheFirstDictation) {
    ASSERT_TRUE(target_->Own("the user's text"));
    ASSERT_TRUE(target_->Focus("entry"));
    target_->Set("entry", "");
    record();
    EXPECT_EQ(Platform().InjectText("first", true, true, 1500, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "first")) << target_->Text("entry");
    EXPECT_EQ(Platform().PendingRestores(), 1u);
    record();
    EXPECT_EQ(Platform().InjectText(" second", true, true, 0, false), InjectPasted);
    EXPECT_TRUE(target_->WaitForText("entry", "first second")) << target_->Text("entry");
    ExpectUsersClipboardBack("the user's text");
}

TEST_F(InsertionTest, APasteNothingFetchesKeepsTheDictationForTheFallbackThenRestores) {
    ASSERT_TRUE(target_->Own("the user's text"));
    // A canvas: no text to read, and nothing pastes there.
    ASSERT_TRUE(target_->Focus("canvas"));
    record();
    const auto start = Clock::now();
    EXPECT_EQ(Platform().InjectText("dictated", true, true, 0, false), InjectPasted);
    ASSERT_TRUE(Eventually([] { return Platform().PendingRestores() == 0; }, kRestoreFallback + kWait));
    EXPECT_GE(Clock::now() - start, kRestoreFallback);
    EXPECT_EQ(target_->ReadClipboard()["text"], "the user's text");
}

TEST(HandOverTest, QuittingHandsTheClipboardToTheClipboardManager) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display (scripts/services.sh starts one)";
    TargetApp manager(ORVANE_TEST_CLIPBOARD_MANAGER);
    ASSERT_TRUE(manager.Ready()) << "the clipboard manager did not start";
    TargetApp target(ORVANE_TEST_TARGET);
    ASSERT_TRUE(target.Ready()) << "the target application did not start";
    std::thread ui;
    LinuxPlatform* platform = StartPlatform({.executable = std::string()}, ui);
    ASSERT_NE(platform, nullptr);

    ASSERT_TRUE(target.Own("the user's text"));
    ASSERT_TRUE(target.Focus("entry"));
    ASSERT_TRUE(Eventually([&] { return platform->CursorContext().Available; }));
    platform->UpdateHud("recording", "", "", {}, 0);
    platform->UpdateHud("transcribing", "", "", {}, 0);
    // The longest delay: the user's content is still waiting to come back at quit.
    EXPECT_EQ(platform->InjectText("dictated", true, true, 1500, false), InjectPasted);
    EXPECT_TRUE(target.WaitForText("entry", "dictated")) << target.Text("entry");
    EXPECT_EQ(platform->PendingRestores(), 1u);
    platform->Quit();
    ui.join();

    EXPECT_EQ(manager.Send({{"cmd", "saved"}})["saved"].value("UTF8_STRING", ""), Hex("the user's text"));
    EXPECT_EQ(target.ReadClipboard()["text"], "the user's text");
}

}  // namespace
}  // namespace orvane::platform::desktop::testing
