// The dashboard's web files (index.html, app.js, styles.css), compiled into the
// program at build time and served from memory.
#pragma once

#include <span>
#include <string_view>

namespace orvane::server {

// One embedded file: its name without folder and its bytes, valid for the whole run.
struct WebFile {
    std::string_view name;
    std::string_view bytes;
};

// Every embedded file; immutable, safe from any thread.
std::span<const WebFile> WebFiles();

}  // namespace orvane::server
