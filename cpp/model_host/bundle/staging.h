#pragma once
// Staged model files. A LiteRT interpreter is built from a file path, so a
// model member that lives inside an IMX container or a zip archive is first
// written to a private temporary file ("staged"). A member that already is a
// regular file at the top of a directory bundle is used where it lies.
//
// The host owns every staged file: the model chain releases those it was
// handed as soon as its interpreters exist; whatever is still listed is
// dropped at normal process exit. The list itself belongs to the caller,
// through StagedList, because in the Python module it is the module-level
// list `_STAGED`, which Python code reads and changes too.
//
// Use from the bundle loader:
//     StagedList& staged = ...;                 // py::staged_list() in bindings
//     std::string path = stage_member(bundle, "identity.tflite", bytes, staged);
// and from the model chain, once its interpreters exist:
//     release_staged(paths, staged);
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::model_host {

// The host's list of staged file paths, in staging order. Implementations
// keep it wherever it must live; the functions below only go through this.
class StagedList {
public:
    virtual ~StagedList() = default;
    virtual void append(const std::string& path) = 0;
    virtual bool contains(const std::string& path) = 0;
    // Removes the first occurrence; no-op when absent.
    virtual void remove(const std::string& path) = 0;
    // Takes the last entry off the list; nullopt when the list is empty.
    virtual std::optional<std::string> pop_last() = 0;
};

// A plain in-memory list, for C++ callers and tests.
class VectorStagedList final : public StagedList {
public:
    void append(const std::string& path) override;
    bool contains(const std::string& path) override;
    void remove(const std::string& path) override;
    std::optional<std::string> pop_last() override;
    const std::vector<std::string>& paths() const { return paths_; }

private:
    std::vector<std::string> paths_;
};

// ONDREL2_STAGE_DIR, read now, with surrounding whitespace removed; nullopt
// when unset or blank. The directory and its missing parents are created; when
// that fails one log line names the value and the error and nullopt is
// returned (staging then uses the system's temporary directory).
std::optional<std::string> stage_dir();

// The system's temporary directory (TMPDIR, TEMP, TMP, then /tmp, /var/tmp,
// /usr/tmp, the working directory: the first that can be written), absolute.
std::string default_temp_dir();

// A path of a file holding the member `nm` read from `bundle`:
// - `bundle` is a directory holding `nm` as a regular file: that path, as is
//   (nothing written, nothing listed, `data` unused);
// - otherwise a new 0600 file (created exclusively) whose name ends with "_"
//   and the base name of `nm`, in stage_dir() or the system's temporary
//   directory, holding exactly `data`, closed, and appended to `staged`.
// Throws OsError when the file cannot be created or written (it is then
// removed and not listed).
std::string stage_member(const std::string& bundle, const std::string& nm, std::string_view data,
                         StagedList& staged);

// Deletes each listed path and unlists it; paths not listed (used in place,
// or already released) are left alone. A deletion that fails keeps the path
// listed for the exit clean-up.
void release_staged(const std::vector<std::string>& paths, StagedList& staged);

// Exit clean-up: unlists and deletes every listed file, last staged first,
// ignoring deletion failures; the list ends empty.
void drop_staged(StagedList& staged);

}  // namespace orvane::model_host
