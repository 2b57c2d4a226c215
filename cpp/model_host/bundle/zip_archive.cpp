#include "model_host/bundle/zip_archive.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <zip.h>

#include "model_host/bundle/errors.h"
#include "model_host/bundle/file_io.h"

namespace orvane::model_host {
namespace {

// A declared size is the archive's claim; memory beyond this is only taken as
// data really decompresses.
constexpr zip_uint64_t kMaxReserve = zip_uint64_t{64} << 20;

[[noreturn]] void throw_open_error(zip_error_t* err, const std::filesystem::path& path) {
    if (zip_error_system_type(err) == ZIP_ET_SYS && zip_error_code_system(err) != 0) {
        int code = zip_error_code_system(err);
        zip_error_fini(err);
        throw OsError(code, path.string());
    }
    std::string msg = "cannot read zip archive " + path.string() + ": " + zip_error_strerror(err);
    zip_error_fini(err);
    throw ZipReadError(msg);
}

// Whether the file carries an end-of-central-directory record: at its very end
// (no comment) or, with a comment, within the last 64 KiB + 22 bytes and with
// a whole record after the signature. That record is what makes a file a zip
// archive; libzip reports a damaged archive as "not a zip" too, and such a
// file must fail rather than pass for an empty bundle.
bool has_end_record(const std::filesystem::path& path) {
    constexpr std::uint64_t kRecord = 22;
    constexpr std::string_view kSig("PK\x05\x06", 4);
    try {
        UniqueFd fd = open_for_reading(path);
        const std::uint64_t size = file_size(fd.get(), path);
        if (size < kRecord) return false;
        const std::string last = read_up_to(fd.get(), size - kRecord, kRecord, path);
        if (last.size() == kRecord && last.compare(0, 4, kSig) == 0 && last[20] == 0 && last[21] == 0)
            return true;
        const std::uint64_t from = size > (1u << 16) + kRecord ? size - (1u << 16) - kRecord : 0;
        const std::string tail = read_up_to(fd.get(), from, size - from, path);
        const auto at = tail.rfind(kSig);
        return at != std::string::npos && tail.size() - at >= kRecord;
    } catch (const OsError&) {
        return false;
    }
}

}  // namespace

std::optional<ZipArchive> ZipArchive::open(const std::filesystem::path& path) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1 /* to the end */, &err);
    if (src == nullptr) throw_open_error(&err, path);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (za == nullptr) {
        zip_source_free(src);
        if (zip_error_code_zip(&err) == ZIP_ER_NOZIP) {
            zip_error_fini(&err);
            if (!has_end_record(path)) return std::nullopt;
            throw ZipReadError("cannot read zip archive " + path.string() +
                               ": its central directory is missing or damaged");
        }
        throw_open_error(&err, path);
    }
    zip_error_fini(&err);
    return ZipArchive(za, path);
}

ZipArchive::ZipArchive(ZipArchive&& o) noexcept : za_(o.za_), path_(std::move(o.path_)) {
    o.za_ = nullptr;
}

ZipArchive::~ZipArchive() {
    if (za_ != nullptr) zip_discard(za_);
}

std::vector<std::string> ZipArchive::names() const {
    std::vector<std::string> out;
    const zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (name == nullptr)
            throw ZipReadError("cannot read zip archive " + path_.string() + ": " +
                               zip_strerror(za_));
        out.emplace_back(name);
    }
    return out;
}

std::optional<std::string> ZipArchive::read(std::uint64_t index, std::uint64_t limit) const {
    const char* name = zip_get_name(za_, index, ZIP_FL_ENC_GUESS);
    const std::string label = name ? name : std::to_string(index);
    auto fail = [&](zip_error_t* e) -> std::string {
        if (zip_error_code_zip(e) == ZIP_ER_CRC) return "Bad CRC-32 for file '" + label + "'";
        return "cannot read '" + label + "' from zip archive " + path_.string() + ": " +
               zip_error_strerror(e);
    };

    zip_stat_t st;
    zip_stat_init(&st);
    std::optional<zip_uint64_t> declared;
    if (zip_stat_index(za_, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) declared = st.size;

    zip_file_t* zf = zip_fopen_index(za_, index, 0);
    if (zf == nullptr) throw ZipReadError(fail(zip_get_error(za_)));
    struct Close {
        zip_file_t* f;
        ~Close() {
            if (f) zip_fclose(f);
        }
    } close{zf};
    // The declared size only sizes the first reservation; memory past that is
    // taken only as data really inflates, and never past the limit.
    std::string out;
    out.reserve(static_cast<size_t>(std::min({declared.value_or(0), limit, kMaxReserve})));
    char block[64 * 1024];
    for (;;) {
        const std::uint64_t room = limit - out.size();
        // One byte past the limit tells a member that is too large.
        const std::uint64_t want = std::min<std::uint64_t>(sizeof block, room == UINT64_MAX ? room : room + 1);
        zip_int64_t n = zip_fread(zf, block, want);
        if (n < 0) throw ZipReadError(fail(zip_file_get_error(zf)));
        if (n == 0) break;
        if (static_cast<std::uint64_t>(n) > room) return std::nullopt;
        out.append(block, static_cast<size_t>(n));
        if (declared && out.size() > *declared)
            throw ZipReadError("'" + label + "' in zip archive " + path_.string() +
                               " inflates past the " + std::to_string(*declared) + " bytes it declares");
    }
    // libzip reports a CRC mismatch at the end of the data or on close.
    int rc = zip_fclose(zf);
    close.f = nullptr;
    if (rc != 0) {
        zip_error_t e;
        zip_error_init_with_code(&e, rc);
        std::string msg = fail(&e);
        zip_error_fini(&e);
        throw ZipReadError(msg);
    }
    return out;
}

}  // namespace orvane::model_host
