/*
 * Exercises the colour correction read from a bundle's color.json: parse_color_correct turns raw
 * bytes, or their absence, into a ColorParse holding either a ColorCorrect (a 3x256 per-channel
 * table or a gain/bias pair) or a refusal message. The ColorCorrect then applies itself to
 * three-byte RGB pixels, describes itself and hashes its parameters. color_enabled reads the
 * switch in COLOR_ENV, and load_color_correct joins the switch, a caller-supplied reader and the
 * parser into one report line; the tests change that variable, so EnvGuard scopes each change.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "model_host/chain/color.h"

using namespace orvane::model_host;

namespace {

// Builds a JSON array of n_rows rows of n_cols numbers; with no fill each entry is its column
// index, so rows(3, 256) is an identity table, and with a fill every entry is that text verbatim,
// e.g. rows(1, 2, "9") gives [[9,9]].
std::string rows(int n_rows, int n_cols, const std::string& fill = "") {
    std::string s = "[";
    for (int r = 0; r < n_rows; ++r) {
        // Only rows after the first are preceded by a comma, so the result stays valid JSON.
        s += r ? ",[" : "[";
        for (int c = 0; c < n_cols; ++c) s += (c ? "," : "") + (fill.empty() ? std::to_string(c) : fill);
        s += "]";
    }
    return s + "]";
}

const std::string kMember = "color.json";

}  // namespace

// One malformed color.json and the start of the refusal it must produce; with whole set the
// message must match exactly, otherwise only the prefix is compared because the rest embeds the
// JSON parser's own error text.
struct RefusalCase {
    const char* name;
    std::string raw;
    std::string reason_start;  // the reason up to the embedded error text, or the whole reason
    bool whole = false;
};

class ColorRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ColorRefusal, GivesTheReason) {
    const auto& c = GetParam();
    // Refusal messages name the member as color.json, not the source label passed here.
    ColorParse r = parse_color_correct(std::string_view(c.raw), "b.imx!color.json");
    ASSERT_FALSE(r.cc.has_value());
    // rfind from position 0 finds a match only when the message starts with reason_start, so this
    // is a prefix test.
    if (c.whole) EXPECT_EQ(r.message, c.reason_start);
    else EXPECT_EQ(r.message.rfind(c.reason_start, 0), 0u) << r.message;
}

// The table covers bytes that are not JSON or not UTF-8 (a leading BOM too), top-level values that
// are not objects, named as the interpreter names their type, a lut of the wrong shape or with
// values outside 0..255, gain/bias not of shape (3,) or not floats, and objects with neither key
// set; a lut key, even null, is judged before any gain/bias.
INSTANTIATE_TEST_SUITE_P(
    Table, ColorRefusal,
    ::testing::Values(
        RefusalCase{"empty", "", kMember + " is present but is not parsable json ("},
        RefusalCase{"bom", "\xEF\xBB\xBF{\"lut\": []}", kMember + " is present but is not parsable json ("},
        // The decoder's own words, as the interpreter's UnicodeDecodeError gives them.
        RefusalCase{"not_utf8", "{\"k\xff\": 1}",
                    kMember + " is present but is not parsable json ('utf-8' codec can't decode byte 0xff in "
                              "position 3: invalid start byte) — refusing to invent an identity LUT", true},
        RefusalCase{"surrogate_in_utf8", "{\"\xED\xA0\x80\": 1}",
                    kMember + " is present but is not parsable json ('utf-8' codec can't decode byte 0xed in "
                              "position 2: invalid continuation byte) — refusing to invent an identity LUT", true},
        RefusalCase{"array", "[1, 2]", kMember + " is present but is not a json object (got list)", true},
        RefusalCase{"null", "null", kMember + " is present but is not a json object (got NoneType)", true},
        RefusalCase{"float", "1.5", kMember + " is present but is not a json object (got float)", true},
        RefusalCase{"int", "-0", kMember + " is present but is not a json object (got int)", true},
        RefusalCase{"str", "\"x\"", kMember + " is present but is not a json object (got str)", true},
        RefusalCase{"bool", "true", kMember + " is present but is not a json object (got bool)", true},
        RefusalCase{"bad_lut_wins_over_gain_bias",
                    "{\"gain\": [1,1,1], \"bias\": [0,0,0], \"lut\": null}", kMember + ": 'lut' is not a uint8 array ("},
        RefusalCase{"lut_flat", "{\"lut\": " + rows(1, 768, "1").substr(1, rows(1, 768, "1").size() - 2) + "}",
                    kMember + ": 'lut' has shape (768,), the contract is (3, 256) — refusing to apply a mis-shaped table", true},
        RefusalCase{"lut_3x255", "{\"lut\": " + rows(3, 255) + "}",
                    kMember + ": 'lut' has shape (3, 255), the contract is (3, 256) — refusing to apply a mis-shaped table", true},
        RefusalCase{"lut_scalar", "{\"lut\": 7}",
                    kMember + ": 'lut' has shape (), the contract is (3, 256) — refusing to apply a mis-shaped table", true},
        RefusalCase{"lut_ragged", "{\"lut\": [[1, 2], [3]]}", kMember + ": 'lut' is not a uint8 array ("},
        // Values outside 0..255 must not wrap into a table.
        RefusalCase{"lut_256", "{\"lut\": " + rows(3, 256, "256") + "}", kMember + ": 'lut' is not a uint8 array ("},
        RefusalCase{"lut_negative", "{\"lut\": " + rows(3, 256, "-1") + "}", kMember + ": 'lut' is not a uint8 array ("},
        RefusalCase{"lut_huge", "{\"lut\": " + rows(3, 256, "1e300") + "}", kMember + ": 'lut' is not a uint8 array ("},
        RefusalCase{"lut_strings", "{\"lut\": " + rows(3, 256, "\"1\"") + "}", kMember + ": 'lut' is not a uint8 array ("},
        RefusalCase{"gain4_bias3", "{\"gain\": [1,1,1,1], \"bias\": [0,0,0]}",
                    kMember + ": gain(4,)/bias(3,), the contract is (3,)/(3,)", true},
        RefusalCase{"bias_shape", "{\"gain\": [1,1,1], \"bias\": [[0,0,0]]}",
                    kMember + ": gain(3,)/bias(1, 3), the contract is (3,)/(3,)", true},
        // Gains and biases that are not finite would make every pixel undefined.
        RefusalCase{"gain_null", "{\"gain\": [1,null,1], \"bias\": [0,0,0]}", kMember + ": 'gain'/'bias' are not float arrays ("},
        RefusalCase{"gain_overflows_float", "{\"gain\": [1,1e39,1], \"bias\": [0,0,0]}", kMember + ": 'gain'/'bias' are not float arrays ("},
        RefusalCase{"bias_text", "{\"gain\": [1,1,1], \"bias\": [0,\"a\",0]}", kMember + ": 'gain'/'bias' are not float arrays ("},
        RefusalCase{"gain_only", "{\"gain\": [1,1,1]}",
                    kMember + " is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: ['gain'])", true},
        RefusalCase{"empty_object", "{}",
                    kMember + " is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: [])", true},
        RefusalCase{"keys_sorted_and_quoted", "{\"gamma\": 1, \"bias\": 2, \"it's\": 3}",
                    kMember + " is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: ['bias', 'gamma', \"it's\"])", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Color, AbsentMember) {
    ColorParse r = parse_color_correct(std::nullopt);
    EXPECT_FALSE(r.cc);
    EXPECT_EQ(r.message, "this container carries no color.json");
}

TEST(Color, IdentityTable) {
    // The extra key x is ignored once a valid lut is present.
    ColorParse r = parse_color_correct(std::string_view("{\"lut\": " + rows(3, 256) + ", \"x\": 1}"));
    ASSERT_TRUE(r.cc);
    EXPECT_EQ(r.message, "per-channel LUT (model->driver) from color.json");
    EXPECT_EQ(r.cc->describe(),
              "per-channel LUT (model->driver), deviation from identity: R max 0 mean 0.0/G max 0 mean 0.0/B max 0 mean 0.0");
    // Two pixels of three bytes each; an identity table must copy them unchanged.
    std::vector<std::uint8_t> px = {0, 1, 2, 200, 255, 17}, out(6);
    r.cc->apply(px.data(), out.data(), 2);
    EXPECT_EQ(out, px);
    // The descriptor hashes the table's bytes: 0..255 three times over.
    std::vector<std::uint8_t> bytes;
    for (int c = 0; c < 3; ++c) for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<std::uint8_t>(v));
    EXPECT_EQ(r.cc->sha256_hex(), orvane::to_hex(orvane::sha256(bytes.data(), bytes.size())));
}

TEST(Color, DescribeLutDeviation) {
    // Row R: four entries off by 1 -> mean 4/256 = 0.015625 -> "0.0"; row G:
    // 64 entries off by 1 -> 0.25, an exact tie written "0.2"; row B inverted.
    std::uint8_t lut[768];
    for (int v = 0; v < 256; ++v) {
        lut[v] = static_cast<std::uint8_t>(v < 4 ? v + 1 : v);
        lut[256 + v] = static_cast<std::uint8_t>(v < 64 ? v + 1 : v);
        // Row B maps v to 255 - v, so the deviation |255 - 2v| peaks at 255 for v = 0 and v = 255,
        // and sums to 16384 over each half, 32768 in all, a mean of exactly 128.0.
        lut[512 + v] = static_cast<std::uint8_t>(255 - v);
    }
    EXPECT_EQ(ColorCorrect::make_lut(lut).describe(),
              "per-channel LUT (model->driver), deviation from identity: R max 1 mean 0.0/G max 1 mean 0.2/B max 255 mean 128.0");
}

TEST(Color, GainBiasArithmeticAndText) {
    ColorParse r = parse_color_correct(std::string_view("{\"gain\": [1.1, 1, 1.005], \"bias\": [0, -20, 0]}"), "x!color.json");
    ASSERT_TRUE(r.cc);
    EXPECT_EQ(r.message, "per-channel gain/bias from x!color.json");
    EXPECT_EQ(r.cc->kind, "gain_bias");
    EXPECT_EQ(r.cc->describe(), "per-channel gain=[1.1, 1.0, 1.005] bias=[0.0, -20.0, 0.0]");
    struct Case { std::uint8_t in[3]; std::uint8_t out[3]; };
    // Each channel is scaled by its gain, offset by its bias and clamped to 0..255: 250 * 1.1 =
    // 275 clamps to 255, 10 - 20 = -10 clamps to 0, 30 - 20 = 10, and 100 * 1.1 gives 110.
    for (auto c : {Case{{250, 10, 100}, {255, 0, 100}}, Case{{0, 30, 255}, {0, 10, 255}}, Case{{100, 20, 1}, {110, 0, 1}}}) {
        std::uint8_t got[3];
        r.cc->apply(c.in, got, 1);
        EXPECT_EQ(got[0], c.out[0]);
        EXPECT_EQ(got[1], c.out[1]);
        EXPECT_EQ(got[2], c.out[2]);
    }
    // The floats 1.1f and 0.95f print as 1.1 and 0.95, not as the longer decimal of their double
    // widening.
    const float g[3] = {1.1f, 1.0f, 0.95f}, b[3] = {0, 0, 0};
    EXPECT_EQ(ColorCorrect::make_gain_bias(g, b).describe(), "per-channel gain=[1.1, 1.0, 0.95] bias=[0.0, 0.0, 0.0]");
}

TEST(Color, GainBiasDescriptorBytes) {
    const float g[3] = {1, 1, 1}, b[3] = {0, 0, 0};
    // The descriptor is the three gains then the three biases as 4-byte little-endian floats: 00
    // 00 80 3F is 1.0f, and the last 12 bytes stay zero for the 0.0f biases.
    const std::uint8_t bytes[24] = {0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x3F, 0, 0, 0x80, 0x3F};
    EXPECT_EQ(ColorCorrect::make_gain_bias(g, b).sha256_hex(), orvane::to_hex(orvane::sha256(bytes, 24)));
}

TEST(Color, TablesFollowTheTruncationRuleForLutFractions) {
    // Fractions truncate toward zero and booleans count as 0 and 1.
    std::string lut = "[[1.9, true, false";
    for (int v = 3; v < 256; ++v) {
        lut += ',';
        lut += std::to_string(v);
    }
    // substr(1) drops the opening outer bracket of the two identity rows, so they continue the
    // array begun by the custom first row and close it.
    lut += "]," + rows(2, 256).substr(1);
    ColorParse r = parse_color_correct(std::string_view("{\"lut\": " + lut + "}"));
    ASSERT_TRUE(r.cc) << r.message;
    EXPECT_EQ(r.cc->lut[0], 1);
    EXPECT_EQ(r.cc->lut[1], 1);
    EXPECT_EQ(r.cc->lut[2], 0);
}

namespace {

// Sets or clears COLOR_ENV for one scope and clears it again on exit, so no case leaks its value
// into the next test.
struct EnvGuard {
    explicit EnvGuard(const char* value) {
        if (value) setenv(COLOR_ENV, value, 1);
        else unsetenv(COLOR_ENV);
    }
    ~EnvGuard() { unsetenv(COLOR_ENV); }
};

}  // namespace

TEST(Color, Switch) {
    struct Case { const char* value; bool on; };
    // Only 0, off, no and false turn the correction off, matched regardless of case and
    // surrounding spaces; unset, empty, blank and any other text such as none, 2 or 0.0 leave it
    // on.
    for (auto c : {Case{nullptr, true}, Case{"", true}, Case{"   ", true}, Case{"0", false}, Case{"OFF", false},
                   Case{" No ", false}, Case{"False", false}, Case{"none", true}, Case{"2", true},
                   Case{"disabled", true}, Case{"0.0", true}}) {
        EnvGuard env(c.value);
        EXPECT_EQ(color_enabled(), c.on) << (c.value ? c.value : "(unset)");
    }
}

TEST(Color, LoadReports) {
    int reads = 0;
    // Makes a reader that counts its calls, checks it was given the bundle path and returns the
    // given bytes, or nothing for an absent member.
    auto reader = [&](std::optional<std::string> bytes) {
        return [&reads, bytes](const std::string& bundle) {
            ++reads;
            EXPECT_EQ(bundle, "/b/avatar.imx");
            return bytes;
        };
    };
    {
        EnvGuard env("off");
        ColorLoad r = load_color_correct("/b/avatar.imx", reader(std::string("{}")));
        EXPECT_FALSE(r.cc);
        EXPECT_EQ(reads, 0);  // the bundle is not touched
        EXPECT_EQ(r.report,
                  "colour-correct: DISABLED by ONDREL2_COLOR_CORRECT=0 — the frames are the RAW model output and will "
                  "NOT match a live session's colours. This switch exists to isolate the renderer for measurement; it "
                  "is not a serving mode.");
    }
    // The inner guard has already cleared the variable; this one keeps it unset for the remaining
    // loads.
    EnvGuard env(nullptr);
    ColorLoad none = load_color_correct("/b/avatar.imx", reader(std::nullopt));
    EXPECT_FALSE(none.cc);
    EXPECT_EQ(none.report,
              "colour-correct: NOT APPLIED — this container carries no color.json. The frames are the raw model "
              "output. A container carries the correction only if its producer packed one, so this says nothing "
              "about whether the identity HAS one; it is not an error and the render proceeds.");
    ColorLoad ok = load_color_correct("/b/avatar.imx", reader(std::string("{\"gain\": [1,1,1], \"bias\": [0,0,0]}")));
    ASSERT_TRUE(ok.cc);
    // source is the bundle path joined to the member name with !.
    EXPECT_EQ(ok.cc->source, "/b/avatar.imx!color.json");
    EXPECT_EQ(ok.report, "colour-correct: APPLIED — per-channel gain=[1.0, 1.0, 1.0] bias=[0.0, 0.0, 0.0]");
}
