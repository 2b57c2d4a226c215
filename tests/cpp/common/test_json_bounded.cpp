/*
 * Checks parse_json_bounded against the plain nlohmann parser. Documents nested exactly
 * kMaxJsonDepth deep parse to the same value with either json type. Deeper ones throw JsonTooDeep
 * with a message naming the container kind. Ordinary syntax errors still surface as the library's
 * parse_error.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_bounded.h"

using namespace orvane;

namespace {

// An object level is written as a brace plus a key, so nested(2, '{', '}') gives {"k":{"k":1}};
// other kinds repeat the single open character.
std::string nested(int depth, char open, char close, const std::string& inner = "1") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

}  // namespace

TEST(JsonBounded, NestingUpToTheBoundParsesLikeThePlainParser) {
    for (const auto& text : {nested(kMaxJsonDepth, '[', ']'), nested(kMaxJsonDepth, '{', '}'),
                             std::string(R"({"a": [1, {"b": "[[[[{{{{"}], "c": null})")}) {
        EXPECT_EQ(parse_json_bounded<nlohmann::json>(text), nlohmann::json::parse(text));
        EXPECT_EQ(parse_json_bounded<nlohmann::ordered_json>(text), nlohmann::ordered_json::parse(text));
    }
}

TEST(JsonBounded, DeeperDocumentsAreRefusedWithTheInterpretersWords) {
    struct Case {
        std::string text;
        const char* kind;
    };
    for (const Case& c : {Case{nested(kMaxJsonDepth + 1, '[', ']'), "array"},
                          Case{nested(kMaxJsonDepth + 1, '{', '}'), "object"},
                          Case{nested(200000, '[', ']'), "array"},
                          Case{"{\"x\": " + nested(100000, '{', '}') + "}", "object"}}) {
        try {
            parse_json_bounded<nlohmann::json>(c.text);
            ADD_FAILURE() << "parsed " << c.text.size() << " bytes";
        } catch (const JsonTooDeep& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("maximum recursion depth exceeded while decoding a JSON ") + c.kind +
                          " from a unicode string");
        }
    }
}

TEST(JsonBounded, SyntaxErrorsStayTheParsersOwn) {
    EXPECT_THROW(parse_json_bounded<nlohmann::json>(std::string("[1, 2")), nlohmann::json::parse_error);
    EXPECT_THROW(parse_json_bounded<nlohmann::json>(nested(kMaxJsonDepth + 1, '[', ']').substr(0, 600)),
                 JsonTooDeep);  // a cut document that is already too deep says so first
}
