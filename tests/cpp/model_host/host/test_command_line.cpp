/*
 * Tests scan_command_line. It walks argv after the program name and returns the first bundle path,
 * the last --engine value and the last --threads value as int64. A parameterised table covers
 * which token lands where. Two further tests cover --threads parsing: a bad literal throws
 * BadIntegerError where it is met, with a message and the token's index, and an out-of-range
 * number saturates.
 */
#include <gtest/gtest.h>

#include <limits>

#include "model_host/host/command_line.h"

using namespace orvane::model_host;

namespace {

// One table row: the argv to scan, and the bundle, engine and thread count expected. A row expects
// 0 threads when no --threads value takes effect.
struct ScanCase {
    const char* name;
    std::vector<std::string> argv;
    std::optional<std::string> bundle;
    std::optional<std::string> engine;
    std::int64_t threads;
};

class Scan : public testing::TestWithParam<ScanCase> {};

TEST_P(Scan, TakesBundleEngineAndThreads) {
    const ScanCase& c = GetParam();
    CommandLine cl = scan_command_line(c.argv);
    EXPECT_EQ(cl.bundle, c.bundle);
    EXPECT_EQ(cl.engine, c.engine);
    EXPECT_EQ(cl.threads, c.threads);
}

// A shared empty optional for rows that expect no bundle or engine.
const std::optional<std::string> none;

// The lambda turns each row's name into its test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, Scan,
    testing::Values(
        ScanCase{"empty_argv", {}, none, none, 0},
        ScanCase{"program_only", {"prog"}, none, none, 0},
        ScanCase{"program_name_never_a_bundle", {"/some/bundle"}, none, none, 0},
        ScanCase{"command_alone", {"p", "render-stream"}, none, none, 0},
        ScanCase{"trailing_engine_ignored", {"p", "render-stream", "--engine"}, none, none, 0},
        ScanCase{"trailing_threads_ignored", {"p", "render-stream", "--threads"}, none, none, 0},
        ScanCase{"plain", {"p", "render-stream", "b"}, "b", none, 0},
        ScanCase{"without_command_word", {"p", "b"}, "b", none, 0},
        ScanCase{"first_path_wins", {"p", "render-stream", "b1", "b2"}, "b1", none, 0},
        ScanCase{"unknown_option_dash_and_empty", {"p", "-x", "-", "", "--foo", "b"}, "b", none, 0},
        ScanCase{"engine_takes_any_token", {"p", "--engine", "--threads", "4", "b"}, "4", "--threads", 0},
        ScanCase{"engine_takes_command_word", {"p", "--engine", "render-stream", "b"}, "b", "render-stream", 0},
        ScanCase{"later_values_replace", {"p", "--threads", "2", "--engine", "e1", "b", "--threads", "6", "--engine", "e2"}, "b", "e2", 6},
        ScanCase{"zero_and_negative_threads", {"p", "--threads", "-3", "b"}, "b", none, -3},
        ScanCase{"equals_joined_ignored", {"p", "--threads=4", "--engine=e", "b"}, "b", none, 0},
        ScanCase{"command_word_is_case_sensitive", {"p", "Render-Stream", "b"}, "Render-Stream", none, 0},
        ScanCase{"interpreter_spelling", {"p", "--threads", " +1_0\n", "b"}, "b", none, 10},
        ScanCase{"digits_of_any_script", {"p", "--threads", "\xd9\xa4\xc2\xa0", "b"}, "b", none, 4}),
    [](const testing::TestParamInfo<ScanCase>& i) { return std::string(i.param.name); });

TEST(ScanThreads, NonIntegerFailsWhereItIsMetEvenWhenAGoodOneFollows) {
    // Each bad token is followed by a valid --threads 2, yet the scan still throws. Every value is
    // parsed as it is met, not only the one that is kept.
    for (const char* bad : {"x", "", " ", "4.0", "1__0", "_1", "1_", "0x10", "--", "+", "\x1c" "4"}) {
        EXPECT_THROW(scan_command_line({"p", "--threads", bad, "--threads", "2", "b"}), BadIntegerError)
            << "'" << bad << "'";
    }
    try {
        // Here the bad value comes last, at argv index 5, after a good one.
        scan_command_line({"p", "b", "--threads", "2", "--threads", "four"});
        FAIL();
    } catch (const BadIntegerError& e) {
        // The message uses the interpreter's wording for a failed base-10 conversion and quotes
        // the offending token.
        EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'four'");
        EXPECT_EQ(e.index(), 5u);  // the token itself, for a caller that quotes it
    }
}

TEST(ScanThreads, HugeValuesSaturateInsteadOfWrapping) {
    auto threads = [](const char* v) { return scan_command_line({"p", "--threads", v, "b"}).threads; };
    // Twenty-three digits are outside int64, so the result clamps to the nearer limit. The exact
    // limits parse unchanged, and leading zeros are plain decimal.
    EXPECT_EQ(threads("99999999999999999999999"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(threads("-99999999999999999999999"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(threads("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(threads("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(threads("007"), 7);
}

}  // namespace
