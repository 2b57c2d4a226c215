/*
 * Checks quiet_seconds, which reads optional text as a seconds value: absent text means 10 s, and
 * failures come back as a status.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "local/render/settings.h"

using namespace orvane::local::settings;

TEST(OpenQuiet, DefaultsAndRefusals) {
    auto q = quiet_seconds(std::nullopt);
    EXPECT_EQ(q.status, QuietStatus::Ok);
    EXPECT_EQ(q.seconds, 10.0);

    q = quiet_seconds(std::string("-1"));  // no range test: a negative wait is a value
    EXPECT_EQ(q.status, QuietStatus::Ok);
    EXPECT_EQ(q.seconds, -1.0);

    EXPECT_EQ(quiet_seconds(std::string("")).status, QuietStatus::NotANumber);
    EXPECT_EQ(quiet_seconds(std::string("abc")).status, QuietStatus::NotANumber);
    // An overflowing literal counts as not finite, like inf and nan, and the original text is kept
    // for the message.
    for (const char* t : {"inf", "-inf", "nan", "1e999"}) {
        q = quiet_seconds(std::string(t));
        EXPECT_EQ(q.status, QuietStatus::NotFinite) << t;
        EXPECT_EQ(q.text, t);
    }
}
