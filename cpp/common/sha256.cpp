/*
 * Wraps an OpenSSL EVP digest context in Sha256 and builds helpers on it. sha256 hashes one
 * buffer, sha256_file feeds a file through update in 1 MiB blocks, and to_hex formats the 32-byte
 * result. Each OpenSSL call that does not return 1 becomes a std::runtime_error.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orvane {

// ctx_ is held as void* and is cast back to EVP_MD_CTX on every use.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256: cannot initialise digest");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, size_t n) {
    // A zero-length update never reaches OpenSSL, so an empty buffer with a null pointer is
    // accepted.
    if (n > 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n) != 1)
        throw std::runtime_error("sha256: digest update failed");
}

Digest256 Sha256::digest() {
    Digest256 out{};
    unsigned int len = 0;
    // The reported length is also checked against the 32 bytes of Digest256.
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size())
        throw std::runtime_error("sha256: digest final failed");
    return out;
}

Digest256 sha256(const void* data, size_t n) {
    Sha256 h;
    h.update(data, n);
    return h.digest();
}

Digest256 sha256_file(const std::filesystem::path& path) {
    // fclose is the deleter, so the file is closed on every way out, the throws included.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) throw std::system_error(errno, std::generic_category(), path.string());
    Sha256 h;
    std::vector<char> buf(1 << 20);
    for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n > 0) h.update(buf.data(), n);
        // A short read ends the loop. It means either end of file or a read error, and an error is
        // reported as EIO rather than the read's own errno.
        if (n < buf.size()) {
            if (std::ferror(f.get())) throw std::system_error(EIO, std::generic_category(), path.string());
            break;
        }
    }
    return h.digest();
}

std::string to_hex(const Digest256& d) {
    static const char* k = "0123456789abcdef";
    std::string s(64, '0');
    for (size_t i = 0; i < d.size(); ++i) {
        // Each byte becomes two lowercase digits, high nibble first, so 0xA5 becomes "a5".
        s[2 * i] = k[d[i] >> 4];
        s[2 * i + 1] = k[d[i] & 15];
    }
    return s;
}

}  // namespace orvane
