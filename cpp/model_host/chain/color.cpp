/*
 * Reads a bundle's optional colour-correction member and turns it into a 3×256 byte table that
 * maps each RGB channel independently. load_color_correct checks the environment switch and reads
 * the member through a reader callback. parse_color_correct then rejects invalid UTF-8 and a
 * byte-order mark, parses the JSON and passes it to parse_color_correct_value, which accepts
 * either a (3,256) 'lut' or a (3,) 'gain' with a (3,) 'bias'. Each refusal comes back as a message
 * rather than an exception. ColorCorrect fills its table once through make_lut or make_gain_bias,
 * and apply, describe and sha256_hex read from it.
 */
#include "model_host/chain/color.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "common/env.h"
#include "common/pyrules/json_values.h"
#include "common/pyrules/repr.h"
#include "common/pyrules/space.h"
#include "common/pyrules/utf8.h"
#include "common/sha256.h"
#include "model_host/bundle/bundle.h"
#include "model_host/bundle/errors.h"

namespace orvane::model_host {
namespace {

using nlohmann::json;

std::string member() { return COLOR_MEMBER; }

// Converts a JSON value to a regular array the way an array library would
// from nested lists, refusing what it cannot hold exactly.  `convert` turns
// one scalar into T or sets an error text.
template <typename T, typename F>
bool to_array(const json& v, std::vector<size_t>& shape, std::vector<T>& out, std::string& err, F convert) {
    shape.clear();
    out.clear();
    // Shape from the first element at each depth; every other element is
    // checked against it below.
    const json* cur = &v;
    while (cur->is_array()) {
        // Nesting deeper than 32 levels is refused while the shape is being probed.
        if (shape.size() >= 32) { err = "too many dimensions"; return false; }
        shape.push_back(cur->size());
        // An empty array ends the shape. For example, [[],[]] yields (2,0) and a bare scalar
        // yields an empty shape, in which case the walk converts it at depth 0.
        if (cur->empty()) break;
        cur = &(*cur)[0];
    }
    struct Walk {
        const std::vector<size_t>& shape;
        std::vector<T>& out;
        std::string& err;
        F& convert;
        bool go(const json& x, size_t depth) {
            if (depth == shape.size()) {
                // For example, [[1,2],[3,[4]]] takes shape (2,2) from its first elements, then
                // meets [4] where a scalar belongs and fails "after 2 dimensions".
                if (x.is_array()) { err = "the requested array has an inhomogeneous shape after " + std::to_string(depth) + " dimensions"; return false; }
                T t{};
                if (!convert(x, t, err)) return false;
                out.push_back(t);
                return true;
            }
            // For example, [[1,2],[3]] fails at depth 1 because its second row has 1 element, not
            // 2. Values are appended in row-major order, so shape (3,256) puts channel c's entry v
            // at c*256+v.
            if (!x.is_array() || x.size() != shape[depth]) {
                err = "the requested array has an inhomogeneous shape after " + std::to_string(depth) + " dimensions";
                return false;
            }
            for (const auto& e : x) if (!go(e, depth + 1)) return false;
            return true;
        }
    } walk{shape, out, err, convert};
    return walk.go(v, 0);
}

// Booleans become 0 or 1, and integers must lie in 0..255.
bool to_u8(const json& x, std::uint8_t& t, std::string& err) {
    switch (x.type()) {
        case json::value_t::boolean: t = x.get<bool>() ? 1 : 0; return true;
        case json::value_t::number_unsigned: {
            const auto v = x.get<std::uint64_t>();
            if (v > 255) { err = "value " + pyrules::repr(x) + " is out of the range 0..255"; return false; }
            t = static_cast<std::uint8_t>(v);
            return true;
        }
        case json::value_t::number_integer: {
            const auto v = x.get<std::int64_t>();
            if (v < 0 || v > 255) { err = "value " + pyrules::repr(x) + " is out of the range 0..255"; return false; }
            t = static_cast<std::uint8_t>(v);
            return true;
        }
        case json::value_t::number_float: {
            // For example, 3.9 becomes 3 and -0.5 becomes -0.0, which passes as 0. NaN fails both
            // comparisons and is refused.
            const double v = std::trunc(x.get<double>());  // fractions truncate toward zero
            if (!(v >= 0.0 && v <= 255.0)) {
                err = "value " + pyrules::repr(x) + " is out of the range 0..255";
                return false;
            }
            t = static_cast<std::uint8_t>(v);
            return true;
        }
        default:
            err = std::string("a ") + pyrules::type_name(x.type()) + " value is not a number";
            return false;
    }
}

bool to_f32(const json& x, float& t, std::string& err) {
    switch (x.type()) {
        case json::value_t::boolean: t = x.get<bool>() ? 1.0f : 0.0f; break;
        case json::value_t::number_unsigned: t = static_cast<float>(x.get<std::uint64_t>()); break;
        case json::value_t::number_integer: t = static_cast<float>(x.get<std::int64_t>()); break;
        // A finite double beyond float range, for example 1e39, becomes infinity here and is
        // refused by the check below.
        case json::value_t::number_float: t = static_cast<float>(x.get<double>()); break;
        case json::value_t::null:
            err = "null is not a number";
            return false;
        default:
            err = std::string("a ") + pyrules::type_name(x.type()) + " value is not a number";
            return false;
    }
    if (!std::isfinite(t)) {
        err = "value " + pyrules::repr(x) + " is not finite in 32-bit float";
        return false;
    }
    return true;
}

std::string describe_float(float v) {
    char buf[64];
    // to_chars gives the shortest text that reads back as the same float.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // This adds ".0" only when the text is a bare sign and digits. For example, 2 becomes "2.0",
    // while "0.5" and "1e+20" stay as they are.
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    return s;
}

// An empty source falls back to the member name in messages.
std::string from_text(const std::string& source) { return source.empty() ? member() : source; }

ColorParse refuse(std::string reason) { return ColorParse{std::nullopt, std::move(reason)}; }

}  // namespace

ColorCorrect ColorCorrect::make_lut(const std::uint8_t* lut768, std::string source) {
    ColorCorrect cc;
    cc.kind = "lut";
    // The layout is channel-major: R at 0..255, G at 256..511 and B at 512..767. For a LUT, the
    // table is the lut itself.
    std::memcpy(cc.lut.data(), lut768, 768);
    cc.table = cc.lut;
    cc.source = std::move(source);
    return cc;
}

ColorCorrect ColorCorrect::make_gain_bias(const float* gain3, const float* bias3, std::string source,
                                          std::string kind) {
    ColorCorrect cc;
    cc.kind = std::move(kind);
    // A gain/bias object may not carry the kind that make_lut assigns.
    if (cc.kind == "lut") throw std::invalid_argument("a gain/bias correction cannot have kind 'lut'");
    for (int c = 0; c < 3; ++c) {
        cc.gain[c] = gain3[c];
        cc.bias[c] = bias3[c];
        for (int v = 0; v < 256; ++v) {
            // Two roundings to float, no fused multiply-add, then clip and
            // truncate; NaN clips to 0 rather than reaching the cast.
            const float p = static_cast<float>(v) * cc.gain[c];
            float s = p + cc.bias[c];
            // A worked case with gain 1.5 and bias -10: v=100 gives 140, v=0 gives -10 clipped to
            // 0, and v=255 gives 372.5 clipped to 255. Fractions truncate, so 0.5×3 = 1.5 becomes
            // 1.
            s = s > 0.0f ? s : 0.0f;
            s = s < 255.0f ? s : 255.0f;
            cc.table[c * 256 + v] = static_cast<std::uint8_t>(s);
        }
    }
    cc.source = std::move(source);
    return cc;
}

// rgb and out hold 3*n_pixels interleaved bytes. out may be the same buffer as rgb, since each
// byte is read before it is written.
void ColorCorrect::apply(const std::uint8_t* rgb, std::uint8_t* out, std::size_t n_pixels) const {
    const std::uint8_t* t0 = table.data();
    const std::uint8_t* t1 = t0 + 256;
    const std::uint8_t* t2 = t0 + 512;
    for (std::size_t p = 0; p < n_pixels; ++p) {
        out[3 * p] = t0[rgb[3 * p]];
        out[3 * p + 1] = t1[rgb[3 * p + 1]];
        out[3 * p + 2] = t2[rgb[3 * p + 2]];
    }
}

std::string ColorCorrect::describe() const {
    if (is_lut()) {
        std::string s = "per-channel LUT (model->driver), deviation from identity: ";
        for (int c = 0; c < 3; ++c) {
            std::int32_t mx = 0;
            std::int64_t sum = 0;
            for (int v = 0; v < 256; ++v) {
                // This is the absolute deviation from the identity mapping. For example, an
                // all-255 channel gives max 255, sum 32640 and mean "127.5".
                const std::int32_t d = std::abs(static_cast<std::int32_t>(lut[c * 256 + v]) - v);
                mx = std::max(mx, d);
                sum += d;
            }
            char mean[32];
            // The mean is exact in double; %.1f rounds exact ties to even.
            std::snprintf(mean, sizeof mean, "%.1f", static_cast<double>(sum) / 256.0);
            if (c) s += "/";
            // The output reads like "R max 3 mean 0.2/G max …/B max …".
            s += std::string(1, "RGB"[c]) + " max " + std::to_string(mx) + " mean " + mean;
        }
        return s;
    }
    auto list = [](const std::array<float, 3>& a) {
        std::string s = "[";
        for (int c = 0; c < 3; ++c) {
            if (c) s.append(", ");
            s.append(describe_float(a[c]));
        }
        s.append("]");
        return s;
    };
    // The output reads like "per-channel gain=[1.0, 1.0, 1.0] bias=[0.0, 0.0, 0.0]".
    return "per-channel gain=" + list(gain) + " bias=" + list(bias);
}

std::string ColorCorrect::sha256_hex() const {
    // A LUT hashes its 768 table bytes. A gain/bias correction hashes 24 bytes: the three gains,
    // then the three biases, each float's bit pattern written little-endian whatever the host's
    // byte order.
    if (is_lut()) return to_hex(sha256(lut.data(), lut.size()));
    std::uint8_t bytes[24];
    for (int c = 0; c < 3; ++c) {
        std::uint32_t g, b;
        std::memcpy(&g, &gain[c], 4);
        std::memcpy(&b, &bias[c], 4);
        for (int k = 0; k < 4; ++k) {
            bytes[4 * c + k] = static_cast<std::uint8_t>(g >> (8 * k));
            bytes[12 + 4 * c + k] = static_cast<std::uint8_t>(b >> (8 * k));
        }
    }
    return to_hex(sha256(bytes, sizeof bytes));
}

ColorParse parse_color_correct_value(const json& obj, const std::string& source) {
    if (!obj.is_object()) {
        return refuse(member() + " is present but is not a json object (got " + pyrules::type_name(obj.type()) + ")");
    }
    // 'lut' takes precedence. An object that carries 'lut' is judged by it alone, even when a
    // valid 'gain' and 'bias' sit beside it.
    if (auto it = obj.find("lut"); it != obj.end()) {
        std::vector<size_t> shape;
        std::vector<std::uint8_t> vals;
        std::string err;
        if (!to_array(*it, shape, vals, err, to_u8)) {
            return refuse(member() + ": 'lut' is not a uint8 array (" + err + ")");
        }
        // Only exactly (3,256) is accepted. For example, a transposed (256,3) table is refused.
        if (shape != std::vector<size_t>{3, 256}) {
            return refuse(member() + ": 'lut' has shape " + pyrules::shape_text(shape) +
                          ", the contract is (3, 256) — refusing to apply a mis-shaped table");
        }
        ColorCorrect cc = ColorCorrect::make_lut(vals.data(), source);
        return ColorParse{std::move(cc), "per-channel LUT (model->driver) from " + from_text(source)};
    }
    auto g = obj.find("gain");
    auto b = obj.find("bias");
    // Both keys are required. An object with only one of them falls through to the refusal that
    // lists its keys.
    if (g != obj.end() && b != obj.end()) {
        std::vector<size_t> gs, bs;
        std::vector<float> gv, bv;
        std::string err;
        // 'gain' is converted first and the check short-circuits, so err describes whichever array
        // failed first.
        if (!to_array(*g, gs, gv, err, to_f32) || !to_array(*b, bs, bv, err, to_f32)) {
            return refuse(member() + ": 'gain'/'bias' are not float arrays (" + err + ")");
        }
        if (gs != std::vector<size_t>{3} || bs != std::vector<size_t>{3}) {
            return refuse(member() + ": gain" + pyrules::shape_text(gs) + "/bias" + pyrules::shape_text(bs) +
                          ", the contract is (3,)/(3,)");
        }
        ColorCorrect cc = ColorCorrect::make_gain_bias(gv.data(), bv.data(), source);
        return ColorParse{std::move(cc), "per-channel gain/bias from " + from_text(source)};
    }
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    // Sorting the keys keeps the refusal text independent of the object's key order.
    std::sort(keys.begin(), keys.end());  // byte order of UTF-8 is code point order
    return refuse(member() + " is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: " +
                  pyrules::list_repr(keys) + ")");
}

ColorParse parse_color_correct(const std::optional<std::string_view>& raw, const std::string& source) {
    // nullopt means the member is absent, which is reported as a refusal, not an error.
    if (!raw) return refuse("this container carries no " + member());
    auto not_parsable = [](const std::string& why) {
        return refuse(member() + " is present but is not parsable json (" + why +
                      ") — refusing to invent an identity LUT");
    };
    // Invalid UTF-8 is refused before any JSON parsing, with the text a strict decoder would give.
    if (auto fault = pyrules::find_utf8_fault(*raw)) return not_parsable(pyrules::decode_error_text(*raw, *fault));
    if (raw->size() >= 3 && static_cast<unsigned char>((*raw)[0]) == 0xEF &&
        static_cast<unsigned char>((*raw)[1]) == 0xBB && static_cast<unsigned char>((*raw)[2]) == 0xBF) {
        // A leading byte-order mark is refused rather than skipped.
        return not_parsable("unexpected UTF-8 byte-order mark");
    }
    json value;
    try {
        value = json::parse(raw->begin(), raw->end());
    } catch (const json::exception& e) {  // syntax errors and numbers beyond double
        return not_parsable(e.what());
    }
    return parse_color_correct_value(value, source);
}

bool color_enabled() {
    // An unset variable reads as "", which leaves correction enabled.
    const std::string v = pyrules::strip_lower(env_get(COLOR_ENV).value_or(""));
    // Only 0, false, no and off, after trimming and lowercasing, disable correction. For example,
    // " OFF " disables it and "2" enables it.
    return !(v == "0" || v == "false" || v == "no" || v == "off");
}

ColorLoad load_color_correct(const std::string& bundle, const ColorMemberReader& read_member) {
    const std::string prefix = COLOR_LOG_PREFIX;
    if (!color_enabled()) {
        return ColorLoad{std::nullopt,
                         prefix + " DISABLED by " + COLOR_ENV +
                             "=0 — the frames are the RAW model output and will NOT match a live session's "
                             "colours. This switch exists to isolate the renderer for measurement; it is not "
                             "a serving mode."};
    }
    std::optional<std::string> bytes;
    ColorParse parsed;
    try {
        bytes = read_member(bundle);
        std::optional<std::string_view> raw;
        if (bytes) raw = std::string_view(*bytes);
        // The source is labelled "<bundle>!<member>" for the report.
        parsed = parse_color_correct(raw, bundle + "!" + member());
    } catch (const MemberTooLarge& e) {
        // Far more than any colour table: a fault of the member's content.
        parsed = refuse(e.what());
    }
    // Any refusal leaves cc empty, and the render goes on with raw model output plus this
    // explanation.
    if (!parsed.cc) {
        return ColorLoad{std::nullopt,
                         prefix + " NOT APPLIED — " + parsed.message +
                             ". The frames are the raw model output. A container carries the correction only if "
                             "its producer packed one, so this says nothing about whether the identity HAS one; "
                             "it is not an error and the render proceeds."};
    }
    std::string report = prefix + " APPLIED — " + parsed.cc->describe();
    return ColorLoad{std::move(parsed.cc), std::move(report)};
}

ColorLoad load_color_correct(const std::string& bundle) {
    return load_color_correct(bundle, [](const std::string& b) -> std::optional<std::string> {
        // The default reader caps the member at JSON_MEMBER_LIMIT and returns nullopt when the
        // bundle has no such member.
        std::optional<Member> m = member_bytes(b, {COLOR_MEMBER}, JSON_MEMBER_LIMIT);
        if (!m) return std::nullopt;
        return std::move(m->data);
    });
}

}  // namespace orvane::model_host
