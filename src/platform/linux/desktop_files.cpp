// orvane-desktop-files: writes the files that make the installed program a desktop
// application. The build runs it to draw the icons; the installation runs it to write
// the desktop entry, whose Exec line names the installed program.
//
//   orvane-desktop-files icons <folder>          hicolor/scalable and hicolor/NxN icons
//   orvane-desktop-files entry <program> <file>  the application's desktop entry
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "platform/autostart.h"
#include "platform/linux/icons.h"

namespace {

using orvane::base::Expected;
namespace desktop = orvane::platform::desktop;

// The base name of each icon file. The Icon line in applicationEntry spells the same name out, so
// the two must change together or the entry loses its icon.
constexpr std::string_view kIconName = "org.brenwick.orvane";
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// Writes the SVG first, then one PNG per size; 16 becomes
// hicolor/16x16/apps/org.brenwick.orvane.png under folder. The first failure ends the run and is
// returned, and files written before it stay in place.
Expected<void> writeIcons(const std::filesystem::path& folder) {
    const auto scalable = folder / "hicolor" / "scalable" / "apps";
    if (auto made = orvane::base::MakeFolders(scalable, 0755); !made) return made;
    if (auto written = desktop::WriteAppIconSVG(scalable / (std::string(kIconName) + ".svg")); !written) {
        return written;
    }
    for (int size : kIconSizes) {
        const auto apps = folder / "hicolor" / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        if (auto made = orvane::base::MakeFolders(apps, 0755); !made) return made;
        if (auto written = desktop::WriteAppIconPNG(apps / (std::string(kIconName) + ".png"), size); !written) {
            return written;
        }
    }
    return orvane::base::Ok();
}

std::string applicationEntry(std::string_view program) {
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.4\n"
        "Name=Orvane\n"
        "GenericName=Dictation\n"
        "Comment=Hold a key, speak, and the text lands where you type\n"
        "Exec=";
    // Exec has quoting rules of its own, so a program path with spaces must not be appended raw.
    entry += orvane::platform::QuoteExecArgument(program);
    entry +=
        "\n"
        "Icon=org.brenwick.orvane\n"
        "Terminal=false\n"
        "Categories=Utility;Accessibility;\n"
        "Keywords=dictation;speech;voice;transcription;\n"
        "StartupNotify=false\n";
    return entry;
}

Expected<void> writeEntry(const std::string& program, const std::filesystem::path& file) {
    if (auto made = orvane::base::MakeFolders(file.parent_path(), 0755); !made) return made;
    // Truncating replaces an earlier entry completely, so a shorter text leaves no old tail
    // behind.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << applicationEntry(program);
    // Closed before the test because buffered bytes may fail only when flushed. A failed open also
    // leaves the stream in error, so the one check covers opening, writing and closing.
    out.close();
    if (!out) return orvane::base::Fail("write " + file.string() + ": failed");
    return orvane::base::Ok();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Expected<void> done;
    // argc counts the program name too, so one argument after the command makes 3. A known command
    // with the wrong number of arguments ends at the usage text.
    if (command == "icons" && argc == 3) {
        done = writeIcons(argv[2]);
    } else if (command == "entry" && argc == 4) {
        done = writeEntry(argv[2], argv[3]);
    } else {
        std::fputs("usage: orvane-desktop-files icons <folder> | entry <program> <file>\n", stderr);
        // Exit status 2 marks wrong usage, 1 marks work that failed.
        return 2;
    }
    if (!done) {
        std::fprintf(stderr, "orvane-desktop-files: %s\n", done.error().message.c_str());
        return 1;
    }
    return 0;
}
