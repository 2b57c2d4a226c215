#include <gtest/gtest.h>

#include <string>

#include "common/py_space.h"

using namespace orvane;

TEST(PySpace, StripsWhatStrStripStripsInAscii) {
    EXPECT_EQ(strip_py_space(std::string(" \t\n\v\f\r\x1c\x1d\x1e\x1f" "a b\x1f ")), "a b");
    EXPECT_EQ(strip_py_space("   "), "");
    // NUL, 0x1B and 0x7F are not white space to the interpreter.
    EXPECT_EQ(strip_py_space(std::string("\0x\x1b", 3)), std::string("\0x\x1b", 3));
    EXPECT_EQ(strip_py_space("\x7f"), "\x7f");
}
