// Adding a model file the user already has: streamed into a temporary file of the
// models folder, hashed on the way, and renamed into place once it proves to be the
// catalogue's file.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs.h"
#include "models/internal.h"
#include "models/manager.h"

namespace orvane::models {

struct ModelImport::Digest {
    struct Deleter {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> ctx{EVP_MD_CTX_new()};
};

base::Expected<std::unique_ptr<ModelImport>> Manager::BeginImport(std::string_view id, int64_t size) {
    const Spec* spec = find(id);
    if (!spec) return base::Fail(base::Sprintf("unknown model %s", quoteText(id).c_str()));
    // The digest can only match a file of the published size; a wrong one is told
    // before any byte is stored.
    if (spec->SizeBytes > 0 && size != spec->SizeBytes) {
        return base::Fail(base::Sprintf("the file has %lld bytes, but %s has %lld", static_cast<long long>(size),
                                        spec->ID.c_str(), static_cast<long long>(spec->SizeBytes)));
    }
    {
        std::lock_guard lock(mu_);
        if (running_.contains(spec->ID)) return base::Fail("download already in progress");
    }
    if (auto made = base::MakeFolders(dir_, 0755); !made) return base::Fail(made.error());
    // A name of its own per import: discovery never takes it for a model (it does not
    // end in ".bin"), and two imports of one model never share a file.
    std::string path = userPath(*spec) + ".import-XXXXXX";
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return base::Fail(base::OSError("create", path, errno));
    path.assign(name.data());
    std::unique_ptr<ModelImport> import(new ModelImport(*this, *spec, path, fd));
    // Model files are readable by all, like downloaded ones.
    if (::fchmod(fd, 0644) != 0) return base::Fail(base::OSError("chmod", path, errno));
    if (!import->digest_->ctx || EVP_DigestInit_ex(import->digest_->ctx.get(), EVP_sha256(), nullptr) != 1) {
        return base::Fail("cannot start a SHA-256 digest");
    }
    return import;
}

int64_t Manager::MaxImportBytes() const {
    int64_t largest = 0;
    for (const Spec& spec : catalogue_) largest = std::max(largest, spec.SizeBytes);
    return largest;
}

ModelImport::ModelImport(Manager& manager, const Spec& spec, std::string path, int fd)
    : manager_(manager), spec_(spec), path_(std::move(path)), fd_(fd), digest_(std::make_unique<Digest>()) {}

ModelImport::~ModelImport() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

base::Expected<void> ModelImport::Write(std::string_view data) {
    if (fd_ < 0) return base::Fail("the import is already finished");
    if (spec_.SizeBytes > 0 && written_ + static_cast<int64_t>(data.size()) > spec_.SizeBytes) {
        return base::Fail(base::Sprintf("the file is larger than the %lld bytes of %s",
                                        static_cast<long long>(spec_.SizeBytes), spec_.ID.c_str()));
    }
    EVP_DigestUpdate(digest_->ctx.get(), data.data(), data.size());
    written_ += static_cast<int64_t>(data.size());
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return base::Fail(base::OSError("write", path_, errno));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
}

base::Expected<void> ModelImport::Finish() {
    if (fd_ < 0) return base::Fail("the import is already finished");
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return base::Fail(base::OSError("close", path_, errno));
    if (spec_.SizeBytes > 0 && written_ != spec_.SizeBytes) {
        return base::Fail(base::Sprintf("the upload ended after %lld of %lld bytes", static_cast<long long>(written_),
                                        static_cast<long long>(spec_.SizeBytes)));
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest_->ctx.get(), sum, &length) != 1) return base::Fail("cannot finish a SHA-256 digest");
    const std::string digest = hexText(sum, length);
    if (!spec_.SHA256.empty() && digest != spec_.SHA256) {
        return base::Fail(
            base::Sprintf("the file is not %s: its SHA-256 %s differs from the published %s, so it was "
                          "not added",
                          spec_.ID.c_str(), digest.c_str(), spec_.SHA256.c_str()));
    }
    const std::string final_path = manager_.userPath(spec_);
    {
        // A download that began meanwhile owns the model's files until it ends.
        std::lock_guard lock(manager_.mu_);
        if (manager_.running_.contains(spec_.ID)) return base::Fail("download already in progress");
        // The model is in place now: an earlier download's outcome no longer describes it.
        manager_.events_.erase(spec_.ID);
    }
    if (::rename(path_.c_str(), final_path.c_str()) != 0) {
        return base::Fail(base::Sprintf("rename %s %s: %s", path_.c_str(), final_path.c_str(), std::strerror(errno)));
    }
    path_.clear();
    ::unlink(manager_.partialPath(spec_).c_str());
    return base::Ok();
}

}  // namespace orvane::models
