#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "models/internal.h"

namespace orvane::models {

namespace {

// Closes a file descriptor on every path out of a function.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

struct CurlURLDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
    void operator()(char* s) const { curl_free(s); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool onModelHost(const std::string& url) {
    std::unique_ptr<CURLU, CurlURLDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return false;
    std::unique_ptr<char, CurlStringDeleter> host(raw);
    std::string name = lowerASCII(host.get());
    return name == "huggingface.co" || name.ends_with(".huggingface.co");
}

}  // namespace

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool validModelFile(const std::string& path, const Spec& spec) {
    int64_t size = regularFileSize(path);
    return size >= 0 && size >= spec.SizeBytes / 2;
}

std::optional<int64_t> parseByteCount(std::string_view text) {
    std::string trimmed = base::TrimSpace(text);
    int64_t value = 0;
    const char* end = trimmed.data() + trimmed.size();
    auto [ptr, ec] = std::from_chars(trimmed.data(), end, value);
    if (trimmed.empty() || ec != std::errc() || ptr != end || value < 0) return std::nullopt;
    return value;
}

int64_t regularFileSize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool hasGGMLMagic(const std::string& path) {
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    char magic[4];
    size_t got = 0;
    while (got < sizeof magic) {
        ssize_t n = ::read(file.fd, magic + got, sizeof magic - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    std::string_view head(magic, sizeof magic);
    return head == "lmgg" || head == "ggml" || head == "ggmf" || head == "ggjt";
}

std::string lastPathElement(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    if (auto slash = path.find_last_of('/'); slash != std::string_view::npos) path = path.substr(slash + 1);
    return std::string(path);
}

std::string sourceLabelForDir(std::string_view dir) {
    const std::string lower = lowerASCII(dir);
    static const std::pair<const char*, const char*> kKnown[] = {
        {"macwhisper", "Shared: MacWhisper"},
        {"superwhisper", "Shared: SuperWhisper"},
        {"voiceink", "Shared: VoiceInk"},
        {"spokenly", "Shared: Spokenly"},
        {"/handy", "Shared: Handy"},
        {"pywhispercpp", "Shared: pywhispercpp"},
        {"whisper.cpp", "Shared: whisper.cpp"},
        {"whisper-cpp", "Shared: whisper.cpp"},
        {".cache/whisper", "Shared: whisper.cpp"},
    };
    for (const auto& [needle, label] : kKnown)
        if (lower.find(needle) != std::string::npos) return label;
    std::string last = lastPathElement(dir);
    if (last.empty() || last == "." || last == "/") return "Shared: local";
    return "Shared: " + last;
}

std::string expandDirPath(std::string_view dir) {
    auto home = base::HomeDir();
    auto expanded = base::ExpandFolders({std::string(dir)}, home ? *home : std::string());
    return expanded.empty() ? std::string() : expanded.front();
}

ContentRange parseContentRange(std::string_view value) {
    ContentRange out;
    std::string text = base::TrimSpace(value);
    if (text.size() < 6 || lowerASCII(std::string_view(text).substr(0, 6)) != "bytes ") return out;
    std::string rest = base::TrimSpace(std::string_view(text).substr(6));
    auto slash = rest.find('/');
    if (slash == std::string::npos) return out;
    std::string total = base::TrimSpace(std::string_view(rest).substr(slash + 1));
    std::string range = base::TrimSpace(std::string_view(rest).substr(0, slash));
    if (total != "*") {
        auto parsed = parseByteCount(total);
        if (!parsed) return out;
        out.Total = *parsed;
    }
    if (range == "*") {
        out.Valid = true;
        return out;
    }
    auto dash = range.find('-');
    if (dash == std::string::npos) return out;
    auto start = parseByteCount(std::string_view(range).substr(0, dash));
    auto end = parseByteCount(std::string_view(range).substr(dash + 1));
    if (!start || !end || *end < *start) return out;
    out.Start = *start;
    out.End = *end;
    out.Valid = true;
    return out;
}

base::Expected<std::string> verifyFileSHA256(const std::string& path) {
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return base::Fail(base::OSError("open", path, errno));
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return base::Fail("cannot start a SHA-256 digest");
    std::vector<unsigned char> block(128 * 1024);
    for (;;) {
        ssize_t n = ::read(file.fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(base::OSError("read", path, errno));
        if (n == 0) break;
        EVP_DigestUpdate(digest.get(), block.data(), static_cast<size_t>(n));
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), sum, &length) != 1) return base::Fail("cannot finish a SHA-256 digest");
    return hexText(sum, length);
}

std::string hexText(const unsigned char* bytes, size_t size) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        hex += kHex[bytes[i] >> 4];
        hex += kHex[bytes[i] & 0xf];
    }
    return hex;
}

std::string downloadAddress(const Spec& spec) {
    const char* raw = std::getenv("ORVANE_MODEL_BASE_URL");
    std::string base = base::TrimSpace(raw ? raw : "");
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty() || !onModelHost(spec.URL)) return spec.URL;
    return base + "/" + spec.ID;
}

std::string quoteText(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += base::Sprintf("\\x%02x", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace orvane::models
