#pragma once
// JSON of bundles and asset packs, parsed with a bound on nesting. Whatever
// walks a parsed value (printing it for a report, handing it to the
// interpreter, serialising it) recurses once per level, so a file nested a
// hundred thousand levels deep would exhaust the stack and kill the process;
// the interpreter's own JSON reader refuses such a file as well
// (RecursionError). No real settings file nests more than a few levels.
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane {

inline constexpr int kMaxJsonDepth = 512;

// The document nests arrays and objects deeper than kMaxJsonDepth. what() is
// the interpreter's wording for the innermost kind of container.
class JsonTooDeep : public std::runtime_error {
public:
    explicit JsonTooDeep(bool array)
        : std::runtime_error(std::string("maximum recursion depth exceeded while decoding a JSON ") +
                             (array ? "array" : "object") + " from a unicode string") {}
};

// Json::parse over [first, last) (its parse_error and other exceptions pass
// through unchanged), refusing too deep a document with JsonTooDeep.
template <class Json, class It>
Json parse_json_bounded(It first, It last) {
    using Event = typename Json::parse_event_t;
    return Json::parse(first, last, [](int depth, Event event, Json&) {
        if (depth >= kMaxJsonDepth && (event == Event::array_start || event == Event::object_start))
            throw JsonTooDeep(event == Event::array_start);
        return true;
    });
}

template <class Json, class Text>
Json parse_json_bounded(const Text& text) {
    return parse_json_bounded<Json>(std::begin(text), std::end(text));
}

}  // namespace orvane
