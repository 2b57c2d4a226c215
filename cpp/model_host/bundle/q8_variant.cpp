/*
 * Decides whether a directory bundle's int8-decoder variant is served in place of the combined
 * model, and builds the one-line report. select_q8gd wraps decide, which runs its gates in order:
 * bundle and variant present, the environment switch, the processor flags from int8_dot_isa, the
 * manifest binding from q8gd_bound, the runtime gate from q8gd_runtime_ok and last the file's
 * SHA-256. The first refusal returns no path and a FALLBACK report. Manifest values are read by
 * Python truthiness and .get rules, so an empty level reads as absent and a wrong type raises a
 * TypedError named after the Python exception; select_q8gd turns the errors it catches into
 * FALLBACK reports.
 */
#include "model_host/bundle/q8_variant.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include "common/env.h"
#include "common/json_bounded.h"
#include "common/paths.h"
#include "common/pyrules/json_values.h"
#include "common/pyrules/space.h"
#include "common/pyrules/utf8.h"
#include "common/sha256.h"
#include "model_host/bundle/errors.h"
#include "model_host/bundle/typed_error.h"

namespace orvane::model_host {
namespace {

using nlohmann::json;

// Appended to every refusal report, naming the combined model as what is served instead; the
// SELECTED report does not carry it.
const std::string kServing = std::string(" — serving ") + COMBINED_MEMBER;

// A value counts as empty the way the manifest's writers test it: absent,
// null, false, zero, empty text, empty object or empty array.
bool empty_value(const json* v) {
    // Numbers are tested through double, so 0 and 0.0 are both empty; any other kind of value,
    // such as a non-empty string, counts as present.
    if (v == nullptr || v->is_null()) return true;
    if (v->is_boolean()) return !v->get<bool>();
    if (v->is_number()) return v->get<double>() == 0.0;
    if (v->is_string()) return v->get_ref<const std::string&>().empty();
    if (v->is_object() || v->is_array()) return v->empty();
    return false;
}

// `(v or {}).get(key)`: absent for an empty level, the member of an object,
// an AttributeError for any other value.
const json* lookup(const json* v, const char* key) {
    // An empty level is not an error: lookup on "", [] or {} gives absent, while "x" or [1] throws
    // AttributeError.
    if (empty_value(v)) return nullptr;
    if (!v->is_object())
        throw TypedError("AttributeError",
                         std::string("'") + pyrules::type_name(v->type()) + "' object has no attribute 'get'");
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
}

// The text form of a manifest value as the reports write it: str() of the
// value, None when it is absent.
std::string text_of(const json* v) { return v == nullptr ? "None" : pyrules::str(*v); }

// Absent and null match each other, so absent against null is true but absent against "" is false;
// two present values use JSON equality.
bool same(const json* a, const json* b) {
    if (a == nullptr || b == nullptr) return (a == nullptr || a->is_null()) && (b == nullptr || b->is_null());
    return *a == *b;
}

// Text values of the manifest are sliced by character, not by byte.
std::string first_chars_of(const json* v, size_t n) { return std::string(pyrules::first_chars(text_of(v), n)); }

// UTF-8 is checked before parsing so bad bytes surface as UnicodeDecodeError; a failed open with
// errno still 0 is reported as ENOENT.
json read_manifest(const std::string& dir) {
    const std::string path = path_join(dir, "manifest.json");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw os_error(errno ? errno : ENOENT, path);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    check_utf8(bytes);
    try {
        return parse_json_bounded<json>(bytes);
    } catch (const json::parse_error& e) {
        throw TypedError("JSONDecodeError", e.what());
    } catch (const JsonTooDeep& e) {
        throw TypedError("RecursionError", e.what());
    }
}

// Reads in Q8GD_HASH_BLOCK chunks so memory stays bounded whatever the model size; a zero-byte
// read ends the loop, and ferror tells a read error (EIO) from end of file.
std::string hash_file(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) throw os_error(errno, path);
    Sha256 h;
    std::vector<char> buf(Q8GD_HASH_BLOCK);
    for (;;) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n == 0) {
            if (std::ferror(f.get())) throw os_error(EIO, path);
            break;
        }
        h.update(buf.data(), n);
    }
    return to_hex(h.digest());
}

// Returning an empty report for a missing bundle directory or variant file means no line is
// logged: the variant simply does not apply.
Q8Choice decide(const std::string& bundle, const std::filesystem::path& cpuinfo, const RuntimeVersionFn& running) {
    if (!is_dir(bundle)) return {std::nullopt, ""};
    const std::string variant = path_join(bundle, Q8GD_MEMBER);
    if (!is_file(variant)) return {std::nullopt, ""};

    // An unset or blank switch is "auto"; only 0, off, false and no (after stripping and lowering)
    // turn the variant off, so any other value such as "on" behaves like auto.
    std::string sw = pyrules::strip_lower(env_get(Q8GD_ENV).value_or(""));
    if (sw.empty()) sw = "auto";
    if (sw == "0" || sw == "off" || sw == "false" || sw == "no")
        return {std::nullopt, std::string(Q8GD_LOG) + " off (" + Q8GD_ENV + "=" + sw + ")" + kServing};

    const auto isa = int8_dot_isa(cpuinfo);
    if (!isa)
        return {std::nullopt, std::string(Q8GD_LOG) +
                                  " FALLBACK: this CPU has no int8 dot product (no avx512_vnni / avx_vnni; "
                                  "int8 measured 0.88-0.93x on AVX2)" + kServing};

    // The manifest is read only after the processor gate passes; read and parse errors propagate
    // to select_q8gd.
    const json manifest = read_manifest(bundle);
    const Q8Bound bound = q8gd_bound(manifest);
    if (bound.digest.is_null())
        return {std::nullopt, std::string(Q8GD_LOG) + " FALLBACK: " + bound.reason + kServing};

    // running is called only here, once the binding holds, so a missing variant or unbound
    // manifest never queries the runtime.
    const GateResult gate = q8gd_runtime_ok(manifest, running());
    if (!gate.ok) return {std::nullopt, std::string(Q8GD_LOG) + " FALLBACK: " + gate.reason + kServing};

    // The file is hashed before the digest's type is checked, so an unreadable variant reports its
    // OSError even when the digest is not text.
    const std::string got = hash_file(variant);
    if (!bound.digest.is_string())
        throw TypedError("TypeError",
                         std::string("'") + pyrules::type_name(bound.digest.type()) + "' object is not subscriptable");
    const std::string& want = bound.digest.get_ref<const std::string&>();
    // Exact text comparison; got is cut by byte (hex is ASCII), the declared digest by character
    // since it may hold any text.
    if (got != want)
        return {std::nullopt, std::string(Q8GD_LOG) + " FALLBACK: bytes " + got.substr(0, 12) + " != declared " +
                                  std::string(pyrules::first_chars(want, 12)) + kServing};
    return {variant, std::string(Q8GD_LOG) + " SELECTED " + Q8GD_MEMBER + " (int8 decoder; cpu " + *isa + "; sha " +
                         std::string(pyrules::first_chars(want, 12)) + " bound; " + gate.reason + ")"};
}

}  // namespace

// Only the first line starting with "flags" decides; later ones are never read. Flags are tried in
// INT8_DOT_FLAGS order, so "flags : fpu avx_vnni avx512_vnni" yields avx512_vnni. Each piece is
// UTF-8 checked as it is reached, so bad bytes before that line throw.
std::optional<std::string> int8_dot_isa(const std::filesystem::path& cpuinfo) {
    std::ifstream in(cpuinfo, std::ios::binary);
    if (!in) return std::nullopt;
    std::string raw;
    while (std::getline(in, raw)) {
        // Text mode splits on any line ending; a lone "\r" ends a line too.
        size_t start = 0;
        for (;;) {
            size_t cr = raw.find('\r', start);
            // A line "a\r\r" yields pieces "a", "" and "", each checked in turn.
            std::string line = raw.substr(start, cr == std::string::npos ? std::string::npos : cr - start);
            check_utf8(line);
            if (line.rfind("flags", 0) == 0) {
                size_t colon = line.find(':');
                if (colon == std::string::npos) throw TypedError("IndexError", "list index out of range");
                std::set<std::string_view> words;
                for (std::string_view w : pyrules::split(std::string_view(line).substr(colon + 1))) words.insert(w);
                for (const char* flag : INT8_DOT_FLAGS)
                    if (words.count(flag)) return std::string(flag);
                return std::nullopt;
            }
            if (cr == std::string::npos) break;
            start = cr + 1;
        }
    }
    return std::nullopt;  // no "flags" line (an Arm machine), or a read that failed
}

// The digest must sit in members_sha256, equal litert_q8gd.sha256, and the block's base_member
// must be exactly the combined model's name whose members_sha256 entry is non-empty and equal to
// base_sha256; the STALE report prints 12 characters of each side, or None when absent.
Q8Bound q8gd_bound(const json& manifest) {
    const json* ms = lookup(&manifest, "members_sha256");
    const json* blk = lookup(&manifest, Q8GD_HEADER_KEY);
    const json* digest = lookup(ms, Q8GD_MEMBER);
    if (blk == nullptr || !blk->is_object() || empty_value(digest))
        return {nullptr, "the header does not bind it (no members_sha256 entry / litert_q8gd block)"};
    if (!same(lookup(blk, "sha256"), digest)) return {nullptr, "litert_q8gd.sha256 disagrees with members_sha256"};
    const json* base_member = lookup(blk, "base_member");
    const json* base_sha = lookup(blk, "base_sha256");
    const json* combined = lookup(ms, COMBINED_MEMBER);
    const bool base_ok = base_member != nullptr && base_member->is_string() &&
                         base_member->get_ref<const std::string&>() == COMBINED_MEMBER;
    if (!base_ok || empty_value(combined) || !same(base_sha, combined))
        return {nullptr, std::string("STALE: cut from ") + COMBINED_MEMBER + " " + first_chars_of(base_sha, 12) +
                             ", the header declares " + first_chars_of(combined, 12)};
    return {*digest, "bound"};
}

// An empty block or a gate that is not an object means no gate and passes; a recorded runtime that
// is not a string can never match and always refuses.
GateResult q8gd_runtime_ok(const json& manifest, const std::optional<std::string>& running) {
    const json* blk = lookup(&manifest, Q8GD_HEADER_KEY);
    const json* gate = empty_value(blk) ? nullptr : lookup(blk, "gate");
    const json* recorded = (gate != nullptr && gate->is_object()) ? lookup(gate, "runtime") : nullptr;
    if (empty_value(recorded)) return {true, "gate runtime not recorded (published before 2026-10-05)"};
    const std::string rec = text_of(recorded);
    if (!running) return {false, "gated on ai-edge-litert " + rec + ", this process's runtime is unreadable"};
    if (!recorded->is_string() || recorded->get_ref<const std::string&>() != *running)
        return {false, "gated on ai-edge-litert " + rec + ", this process runs " + *running + " — re-gate it"};
    return {true, "gated on this runtime (ai-edge-litert " + *running + ")"};
}

// The handlers are tried in order, the last one turning any remaining std::exception into a
// RuntimeError report; exceptions of other types propagate.
Q8Choice select_q8gd(const std::string& bundle, const std::filesystem::path& cpuinfo, const RuntimeVersionFn& running) {
    auto fallback = [](const std::string& type, const std::string& text) {
        return Q8Choice{std::nullopt, std::string(Q8GD_LOG) + " FALLBACK: " + type + ": " + text + kServing};
    };
    try {
        return decide(bundle, cpuinfo, running);
    } catch (const TypedError& e) {
        return fallback(e.type, e.what());
    } catch (const Utf8Error& e) {
        return fallback("UnicodeDecodeError", e.what());
    } catch (const OsError& e) {
        // Rebuilt through os_error so the report carries the same type and text as an OSError
        // thrown elsewhere.
        const TypedError t = os_error(e.err(), e.path());
        return fallback(t.type, t.what());
    } catch (const std::system_error& e) {
        return fallback("OSError", e.what());
    } catch (const json::exception& e) {
        return fallback("ValueError", e.what());
    } catch (const std::exception& e) {
        return fallback("RuntimeError", e.what());
    }
}

}  // namespace orvane::model_host
