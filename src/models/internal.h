// Helpers of the model manager, shared by discovery and the downloader and tested
// on their own. Plain functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "models/catalogue.h"

namespace orvane::models {

// A usable copy: the path is, after following links, a regular file of at least
// half the entry's size. Anything that cannot be examined is not usable.
bool validModelFile(const std::string& path, const Spec& spec);

// The size of a regular file (links followed); -1 for anything else or nothing.
int64_t regularFileSize(const std::string& path);

// Whether the file starts with one of the GGML signatures "lmgg", "ggml", "ggmf", "ggjt".
bool hasGGMLMagic(const std::string& path);

// The label of a shared folder shown in the model list ("Shared: whisper.cpp", ...).
std::string sourceLabelForDir(std::string_view dir);

std::string lowerASCII(std::string_view text);

// The last element of a path: "." for an empty path, "/" for the root.
std::string lastPathElement(std::string_view path);

// Folder expansion of one entry: trim, "~" to the home folder, clean; "" for nothing.
std::string expandDirPath(std::string_view dir);

// A whole decimal number of at least 0, surrounding white space allowed.
std::optional<int64_t> parseByteCount(std::string_view text);

// A Content-Range value ("bytes 0-99/1000", "bytes */1000", "bytes 5-9/*").
struct ContentRange {
    int64_t Start = -1;
    int64_t End = -1;
    int64_t Total = -1;  // -1 when not given
    bool Valid = false;
};
ContentRange parseContentRange(std::string_view value);

// SHA-256 of a file as 64 lower-case hex digits, read in 128 KiB blocks.
base::Expected<std::string> verifyFileSHA256(const std::string& path);

// Bytes as lower-case hex digits, two per byte.
std::string hexText(const unsigned char* bytes, size_t size);

// The address a catalogue entry is fetched from: ORVANE_MODEL_BASE_URL (trimmed,
// without trailing "/") joined with the ID, for entries on the model host only.
std::string downloadAddress(const Spec& spec);

// A failed download's error text said in words a user understands, for the model
// list; "" for a download the user cancelled, which is only paused.
std::string describeDownloadFailure(std::string_view error);

// A text in double quotes with quotes, backslashes and control bytes escaped.
std::string quoteText(std::string_view text);

}  // namespace orvane::models
