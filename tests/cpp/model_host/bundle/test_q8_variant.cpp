/*
 * Checks select_q8gd, which decides whether a bundle directory serves its int8 decoder variant in
 * place of combined_litert.tflite, along with the gate helpers it uses. It returns a Q8Choice with
 * an optional path to the variant and a one-line report. The report is empty when the bundle does
 * not apply; otherwise it is an off, SELECTED or FALLBACK line, and each refusal ends in kServing.
 * The gates are the environment switch, the int8 dot-product flag, the manifest binding, a
 * recorded runtime version and the variant's sha256. Refusal by the CPU or binding gate leaves the
 * runtime callback unasked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/sha256.h"
#include "model_host/bundle/q8_variant.h"

using namespace orvane;
using namespace orvane::model_host;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Suffix of every off and FALLBACK report, naming the file served instead.
const std::string kServing = " — serving combined_litert.tflite";
const std::string kVariantBytes = "int8 decoder model bytes";
// A placeholder base digest; reports show its first 12 characters.
const std::string kCombinedSha = std::string(64, 'c');

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A bundle directory with a variant, a manifest binding it (runtime gate
// 1.2.0) and a processor-information file with avx_vnni; each test breaks
// one thing.
class Q8Select : public ::testing::Test {
protected:
    // Named after the process and the test so concurrent runs and tests use separate trees; any
    // leftover tree is removed first.
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("orvane_q8_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        bundle = root / "bundle";
        fs::create_directories(bundle);
        write(bundle / "combined_litert.tflite", "combined");
        write(bundle / "combined_litert_q8gd.tflite", kVariantBytes);
        // Computed from the real bytes, so the digest gate passes unless a test changes them.
        variant_sha = to_hex(sha256(kVariantBytes));
        // The variant's digest is written both in members_sha256 and in the litert_q8gd block, and
        // the base digest both as base_sha256 and under the base member's name; the binding gate
        // compares each pair.
        manifest = {{"members_sha256", {{"combined_litert_q8gd.tflite", variant_sha},
                                        {"combined_litert.tflite", kCombinedSha}}},
                    {"litert_q8gd", {{"sha256", variant_sha},
                                     {"base_member", "combined_litert.tflite"},
                                     {"base_sha256", kCombinedSha},
                                     {"gate", {{"runtime", "1.2.0"}}}}}};
        save_manifest();
        cpuinfo = root / "cpuinfo";
        // avx_vnni sits on the first flags line, so the CPU gate passes.
        write(cpuinfo, "processor\t: 0\nflags\t\t: fpu sse2 avx2 avx_vnni\n\nprocessor\t: 1\n");
        ::unsetenv(Q8GD_ENV);
    }
    void TearDown() override {
        ::unsetenv(Q8GD_ENV);
        fs::remove_all(root);
    }
    void save_manifest() { write(bundle / "manifest.json", manifest.dump()); }

    // runtime_asked is reset on each call, so after a run it tells whether that run asked for the
    // installed version.
    Q8Choice run(std::optional<std::string> running = "1.2.0") {
        runtime_asked = 0;
        return select_q8gd(bundle.string(), cpuinfo, [&, running] {
            ++runtime_asked;
            return running;
        });
    }
    // The expected SELECTED line, with the digest cut to 12 hex characters.
    std::string selected_report(const std::string& flag, const std::string& gate_reason) const {
        return "[q8gd] SELECTED combined_litert_q8gd.tflite (int8 decoder; cpu " + flag + "; sha " +
               variant_sha.substr(0, 12) + " bound; " + gate_reason + ")";
    }

    fs::path root, bundle, cpuinfo;
    json manifest;
    std::string variant_sha;
    int runtime_asked = 0;
};

TEST_F(Q8Select, EveryGatePassingServesTheVariantInPlace) {
    Q8Choice c = run();
    ASSERT_TRUE(c.path);
    EXPECT_EQ(*c.path, bundle.string() + "/combined_litert_q8gd.tflite");
    EXPECT_EQ(c.report, selected_report("avx_vnni", "gated on this runtime (ai-edge-litert 1.2.0)"));
}

// A path that does not apply gets neither a path nor a report, unlike a refusal.
TEST_F(Q8Select, NotApplicableGivesNoReport) {
    // A container file, a missing path, a directory without the variant.
    write(root / "bundle.imx", "IMX");
    for (const fs::path& p : {root / "bundle.imx", root / "missing"}) {
        Q8Choice c = select_q8gd(p.string(), cpuinfo, [] { return std::optional<std::string>("1.2.0"); });
        EXPECT_FALSE(c.path);
        EXPECT_EQ(c.report, "");
    }
    fs::remove(bundle / "combined_litert_q8gd.tflite");
    // The name matches but the entry is a directory, so the bundle counts as having no variant.
    fs::create_directory(bundle / "combined_litert_q8gd.tflite");  // not a regular file either
    Q8Choice c = run();
    EXPECT_FALSE(c.path);
    EXPECT_EQ(c.report, "");
}

// The switch is trimmed and compared without regard to case. off, 0, false and no turn it off, and
// each call reads it again.
TEST_F(Q8Select, SwitchIsReadAtEachCall) {
    ::setenv(Q8GD_ENV, "  OFF ", 1);
    Q8Choice c = run();
    EXPECT_FALSE(c.path);
    EXPECT_EQ(c.report, "[q8gd] off (ONDREL2_Q8GD=off)" + kServing);
    for (const char* v : {"0", "false", "No"}) {
        ::setenv(Q8GD_ENV, v, 1);
        EXPECT_EQ(run().report.rfind("[q8gd] off (", 0), 0u) << v;
    }
    // Any other value lets the later gates decide; none forces the variant.
    for (const char* v : {"1", "on", "yes", "auto", "", "   "}) {
        ::setenv(Q8GD_ENV, v, 1);
        EXPECT_TRUE(run().path) << "'" << v << "'";
    }
    ::setenv(Q8GD_ENV, "force", 1);
    // Even force cannot get past the CPU gate.
    write(cpuinfo, "flags : avx2\n");
    EXPECT_FALSE(run().path);
}

struct CpuCase {
    const char* name;
    const char* text;  // nullptr: no file at all
    const char* flag;  // nullptr: no int8 flag
};

class Q8Cpu : public Q8Select, public ::testing::WithParamInterface<CpuCase> {};

// Only the first line whose key is flags is read, up to any CR. Flags match as whole words,
// avx512_vnni is preferred whatever the order, and a failed CPU gate leaves the runtime callback
// unasked.
TEST_P(Q8Cpu, FirstFlagsLineDecides) {
    const CpuCase& k = GetParam();
    if (k.text != nullptr) write(cpuinfo, k.text);
    else fs::remove(cpuinfo);
    Q8Choice c = run();
    if (k.flag != nullptr) {
        EXPECT_EQ(c.report, selected_report(k.flag, "gated on this runtime (ai-edge-litert 1.2.0)"));
        // int8_dot_isa reports the same flag that the SELECTED line names.
        EXPECT_EQ(int8_dot_isa(cpuinfo), std::optional<std::string>(k.flag));
    } else {
        EXPECT_FALSE(c.path);
        EXPECT_EQ(c.report,
                  "[q8gd] FALLBACK: this CPU has no int8 dot product (no avx512_vnni / avx_vnni; int8 measured "
                  "0.88-0.93x on AVX2)" + kServing);
        EXPECT_EQ(runtime_asked, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, Q8Cpu,
    ::testing::Values(CpuCase{"both_prefers_avx512", "flags : avx_vnni sse avx512_vnni\n", "avx512_vnni"},
                      CpuCase{"avx_vnni_crlf", "model name : x\r\nflags\t: a avx_vnni\r\n", "avx_vnni"},
                      CpuCase{"neither", "flags : avx2 fma\n", nullptr},
                      CpuCase{"later_line_ignored", "flags : avx2\nflags : avx512_vnni\n", nullptr},
                      CpuCase{"substring_is_not_flag", "flags : xavx_vnni avx512_vnnix\n", nullptr},
                      CpuCase{"arm_no_flags_line", "Features : fp asimd asimddp\n", nullptr},
                      CpuCase{"missing_file", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Q8Select, ErrorsBecomeTheGenericReport) {
    // The flags value is taken after the colon, so a line without one raises an indexing error,
    // which the report names along with its message.
    write(cpuinfo, "flags avx512_vnni\n");  // a "flags" line without ":"
    EXPECT_EQ(run().report, "[q8gd] FALLBACK: IndexError: list index out of range" + kServing);

    write(cpuinfo, "flags : avx_vnni\n");
    // A missing manifest falls back with the open error and its quoted path.
    fs::remove(bundle / "manifest.json");
    Q8Choice c = run();
    EXPECT_FALSE(c.path);
    EXPECT_EQ(c.report, "[q8gd] FALLBACK: FileNotFoundError: [Errno 2] No such file or directory: '" +
                            (bundle / "manifest.json").string() + "'" + kServing);

    write(bundle / "manifest.json", "{not json");
    EXPECT_EQ(run().report.rfind("[q8gd] FALLBACK: JSONDecodeError: ", 0), 0u);
    write(bundle / "manifest.json", "\xff{}");
    EXPECT_EQ(run().report.rfind("[q8gd] FALLBACK: UnicodeDecodeError: ", 0), 0u);
    // A top level that is an array, or a members_sha256 that is a string, fails when a key is
    // looked up in it.
    write(bundle / "manifest.json", "[1]");
    EXPECT_EQ(run().report, "[q8gd] FALLBACK: AttributeError: 'list' object has no attribute 'get'" + kServing);
    write(bundle / "manifest.json", R"({"members_sha256": "x"})");
    EXPECT_EQ(run().report, "[q8gd] FALLBACK: AttributeError: 'str' object has no attribute 'get'" + kServing);
}

// Reporting the gate's recorded runtime prints the value, which recurses once
// per level: a manifest nested a hundred thousand deep must fall back, not
// exhaust the stack.
TEST_F(Q8Select, AManifestNestedTooDeepFallsBack) {
    // The placeholder string is swapped for 100000 nested arrays, so the rest of the text stays
    // valid; the expected report is the depth error raised while decoding.
    manifest["litert_q8gd"]["gate"]["runtime"] = "@";
    std::string text = manifest.dump();
    text.replace(text.find("\"@\""), 3, std::string(100000, '[') + std::string(100000, ']'));
    write(bundle / "manifest.json", text);
    Q8Choice c = run();
    EXPECT_FALSE(c.path);
    EXPECT_EQ(c.report,
              "[q8gd] FALLBACK: RecursionError: maximum recursion depth exceeded while decoding a JSON array "
              "from a unicode string" + kServing);
}

TEST_F(Q8Select, BindingRefusals) {
    const std::string no_bind =
        "[q8gd] FALLBACK: the header does not bind it (no members_sha256 entry / litert_q8gd block)" + kServing;
    struct Case {
        std::function<void(json&)> edit;
        std::string report;
    };
    // The first four cases lack a usable binding, and the next has two variant digests that
    // disagree. The rest are STALE: base_member must name combined_litert.tflite, and base_sha256
    // must equal that member's members_sha256 digest. The line shows both digests cut to 12
    // characters, or None when absent.
    const Case cases[] = {
        {[](json& m) { m.erase("litert_q8gd"); }, no_bind},
        {[](json& m) { m["litert_q8gd"] = json::array({1}); }, no_bind},
        {[](json& m) { m["members_sha256"]["combined_litert_q8gd.tflite"] = ""; }, no_bind},
        {[](json& m) { m.erase("members_sha256"); }, no_bind},
        {[](json& m) { m["litert_q8gd"]["sha256"] = std::string(64, 'd'); },
         "[q8gd] FALLBACK: litert_q8gd.sha256 disagrees with members_sha256" + kServing},
        {[](json& m) { m["litert_q8gd"]["base_member"] = "other.tflite"; },
         "[q8gd] FALLBACK: STALE: cut from combined_litert.tflite cccccccccccc, the header declares cccccccccccc" +
             kServing},
        {[](json& m) { m["members_sha256"].erase("combined_litert.tflite"); },
         "[q8gd] FALLBACK: STALE: cut from combined_litert.tflite cccccccccccc, the header declares None" + kServing},
        {[](json& m) { m["litert_q8gd"]["base_sha256"] = "abc"; },
         "[q8gd] FALLBACK: STALE: cut from combined_litert.tflite abc, the header declares cccccccccccc" + kServing},
        {[](json& m) { m["litert_q8gd"].erase("base_sha256"); },
         "[q8gd] FALLBACK: STALE: cut from combined_litert.tflite None, the header declares cccccccccccc" +
             kServing},
    };
    // Each case edits a fresh copy of the passing manifest, so only one thing is broken at a time.
    const json good = manifest;
    for (size_t i = 0; i < std::size(cases); ++i) {
        manifest = good;
        cases[i].edit(manifest);
        save_manifest();
        Q8Choice c = run();
        EXPECT_FALSE(c.path) << i;
        EXPECT_EQ(c.report, cases[i].report) << i;
        EXPECT_EQ(runtime_asked, 0) << i;  // cheaper gate refused first
    }
}

TEST_F(Q8Select, RuntimeGate) {
    const std::string not_recorded = "gate runtime not recorded (published before 2026-10-05)";
    // No recorded version: passes without asking for the installed one.
    for (json gate : {json(nullptr), json::object(), json("1.2.0"), json::array({"1.2.0"}), json({{"runtime", ""}})}) {
        // None of these gates holds a usable runtime field. run(nullopt) would refuse if a
        // recorded version were compared, so SELECTED shows none was.
        manifest["litert_q8gd"]["gate"] = gate;
        save_manifest();
        Q8Choice c = run(std::nullopt);
        EXPECT_EQ(c.report, selected_report("avx_vnni", not_recorded)) << gate.dump();
    }
    manifest["litert_q8gd"].erase("gate");
    save_manifest();
    EXPECT_TRUE(run(std::nullopt).path);

    manifest["litert_q8gd"]["gate"] = {{"runtime", "1.2.0"}};
    save_manifest();
    // The recorded text must equal the installed version exactly: 1.2.1 and 1.10.0 both refuse,
    // and an unreadable version refuses too.
    EXPECT_EQ(run("1.2.1").report,
              "[q8gd] FALLBACK: gated on ai-edge-litert 1.2.0, this process runs 1.2.1 — re-gate it" + kServing);
    EXPECT_EQ(run("1.10.0").report.rfind("[q8gd] FALLBACK: gated on ai-edge-litert 1.2.0, this process runs", 0), 0u);
    EXPECT_EQ(run(std::nullopt).report,
              "[q8gd] FALLBACK: gated on ai-edge-litert 1.2.0, this process's runtime is unreadable" + kServing);
    // This counts the last run only, since run resets it.
    EXPECT_EQ(runtime_asked, 1);

    // A number is compared as a value, so it never equals the version text.
    manifest["litert_q8gd"]["gate"] = {{"runtime", 1.5}};
    save_manifest();
    EXPECT_EQ(run("1.5").report,
              "[q8gd] FALLBACK: gated on ai-edge-litert 1.5, this process runs 1.5 — re-gate it" + kServing);
    // Written as the interpreter writes a float, plain up to 16 digits.
    manifest["litert_q8gd"]["gate"] = {{"runtime", 1e15}};
    save_manifest();
    EXPECT_EQ(run("1.5").report, "[q8gd] FALLBACK: gated on ai-edge-litert 1000000000000000.0, this process runs 1.5 "
                                 "— re-gate it" + kServing);

    // The helper alone accepts a null gate, with the not-recorded reason.
    EXPECT_EQ(q8gd_runtime_ok(json(nullptr), std::nullopt).reason, not_recorded);
    EXPECT_TRUE(q8gd_runtime_ok(json(nullptr), std::nullopt).ok);
}

TEST_F(Q8Select, DigestOfTheVariantFile) {
    // Upper-case hex never matches the computed digest.
    std::string upper = variant_sha;
    // Upper-casing both declared digests keeps the binding gate passing, so the failure lands on
    // the byte comparison, which shows the computed and declared prefixes.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    manifest["members_sha256"]["combined_litert_q8gd.tflite"] = upper;
    manifest["litert_q8gd"]["sha256"] = upper;
    save_manifest();
    EXPECT_EQ(run().report, "[q8gd] FALLBACK: bytes " + variant_sha.substr(0, 12) + " != declared " +
                                upper.substr(0, 12) + kServing);

    // An empty variant hashes to the digest of empty input; a large one is
    // read in several blocks.
    for (const std::string& bytes : {std::string(), std::string(Q8GD_HASH_BLOCK + 5, 'q')}) {
        // Hashing is checked on an empty file and on one block plus 5 bytes, so a short last block
        // is included.
        write(bundle / "combined_litert_q8gd.tflite", bytes);
        const std::string sha = to_hex(sha256(bytes));
        manifest["members_sha256"]["combined_litert_q8gd.tflite"] = sha;
        manifest["litert_q8gd"]["sha256"] = sha;
        save_manifest();
        EXPECT_TRUE(run().path) << bytes.size();
    }
    // Changed bytes under an unchanged manifest fall back, naming the digest of what was read.
    write(bundle / "combined_litert_q8gd.tflite", "tampered");
    EXPECT_EQ(run().report.rfind("[q8gd] FALLBACK: bytes " + to_hex(sha256("tampered")).substr(0, 12), 0), 0u);
}

// q8gd_bound on its own returns the declared digest as JSON with the reason bound; a null or empty
// manifest gives a null digest.
TEST(Q8Bound, ReturnsTheDeclaredDigest) {
    json m = {{"members_sha256", {{"combined_litert_q8gd.tflite", "aa"}, {"combined_litert.tflite", "bb"}}},
              {"litert_q8gd", {{"sha256", "aa"}, {"base_member", "combined_litert.tflite"}, {"base_sha256", "bb"}}}};
    Q8Bound b = q8gd_bound(m);
    EXPECT_EQ(b.digest, json("aa"));
    EXPECT_EQ(b.reason, "bound");
    EXPECT_TRUE(q8gd_bound(json(nullptr)).digest.is_null());
    EXPECT_TRUE(q8gd_bound(json::object()).digest.is_null());
}

}  // namespace
