#include "base/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <unordered_set>

#include "base/utf8.h"

namespace orvane::base {

Expected<std::string> HomeDir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return Fail("$HOME is not defined");
}

std::string CleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view elem = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(elem);
            }
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return CleanPath(b);
    if (b.empty()) return CleanPath(a);
    std::string joined(a);
    joined += '/';
    joined += b;
    return CleanPath(joined);
}

std::vector<std::string> ExpandFolders(const std::vector<std::string>& entries, const std::string& home) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& raw : entries) {
        std::string entry = TrimSpace(raw);
        if (entry.empty()) continue;
        if (!home.empty()) {
            if (entry == "~") {
                entry = home;
            } else if (entry.starts_with("~/") || entry.starts_with("~\\")) {
                entry = JoinPath(home, entry.substr(2));
            }
        }
        std::string cleaned = CleanPath(entry);
        if (cleaned.empty() || cleaned == ".") continue;
        if (seen.insert(cleaned).second) out.push_back(std::move(cleaned));
    }
    return out;
}

}  // namespace orvane::base
