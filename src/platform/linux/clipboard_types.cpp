#include "platform/linux/clipboard_types.h"

#include <algorithm>

namespace orvane::platform::desktop {

namespace {

// Rich text, most to least preferred; each is offered only as itself.
const std::vector<std::string> kRichTypes = {"text/html", "text/rtf", "application/rtf", "text/richtext"};
// The two forms of a file list.
const std::vector<std::string> kFileTypes = {"x-special/gnome-copied-files", "text/uri-list"};

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

const std::vector<std::string> kTextTypes = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};

bool IsTextType(const std::string& type) {
    return contains(kTextTypes, type);
}

std::vector<std::string> SnapshotTypes(const std::vector<std::string>& offered) {
    std::vector<std::string> chosen;
    auto first = [&](const std::vector<std::string>& family) {
        for (const auto& type : family) {
            if (contains(offered, type)) {
                chosen.push_back(type);
                return;
            }
        }
    };
    first(kTextTypes);
    first(kRichTypes);
    // PNG, the lossless format every toolkit reads, else whichever image comes first.
    if (contains(offered, "image/png")) {
        chosen.push_back("image/png");
    } else if (auto image = std::find_if(offered.begin(), offered.end(),
                                         [](const std::string& type) { return type.starts_with("image/"); });
               image != offered.end()) {
        chosen.push_back(*image);
    }
    first(kFileTypes);
    return chosen;
}

std::vector<std::string> RestoreTypes(const std::string& read) {
    if (IsTextType(read)) return kTextTypes;
    return {read};
}

}  // namespace orvane::platform::desktop
