/*
 * Refuses settings values beyond their bounds and formats messages that name the setting. bounded
 * and at_most throw ValueError with the value and its range, and checked_count multiplies a
 * shape's lengths through checked_mul. check_declared_input compares a graph input's declared
 * shape with the shape the settings make.
 */
#include "unified/assets/size_limits.h"

#include "unified/errors.h"

namespace orvane::unified {

std::string sizes_text(const std::vector<std::int64_t>& sizes) {
    std::string out = "[";
    for (std::size_t i = 0; i < sizes.size(); ++i) out += (i ? ", " : "") + std::to_string(sizes[i]);
    return out + "]";
}

namespace {

std::string text(const DeclaredShape& shape) {
    std::string out = "[";
    // A free axis prints as ?, so a declared shape with a free axis and then 8 reads "[?, 8]".
    for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + (shape[i] ? std::to_string(*shape[i]) : "?");
    return out + "]";
}

}  // namespace

void size_too_large(const char* what) { throw ValueError(std::string(what) + " is too large"); }

std::int64_t bounded(std::int64_t value, std::int64_t lo, std::int64_t hi, const std::string& what) {
    if (value < lo || value > hi)
        throw ValueError(what + " is " + std::to_string(value) + ": an avatar's lies within " + std::to_string(lo) +
                         " .. " + std::to_string(hi));
    return value;
}

std::int64_t at_most(std::int64_t value, std::int64_t hi, const std::string& what) {
    // Only the upper bound is tested. Above hi, bounded with lo 0 builds the message, which
    // therefore names the range 0 .. hi.
    return value > hi ? bounded(value, 0, hi, what) : value;
}

std::size_t checked_count(const std::vector<std::size_t>& shape, const char* what) {
    // An empty shape counts as one element, as a scalar does.
    std::size_t n = 1;
    for (std::size_t s : shape) n = checked_mul(n, s, what);
    return n;
}

void check_declared_input(const GraphInput& want, const DeclaredShape& declared) {
    bool fits = declared.size() == want.shape.size();
    // A free axis fits any length. Declared [?, 8] fits [1, 8] but not [1, 6] or [1, 8, 2].
    for (std::size_t i = 0; fits && i < declared.size(); ++i) fits = !declared[i] || *declared[i] == want.shape[i];
    if (!fits)
        throw ValueError("the " + want.role + " graph takes '" + want.input + "' of shape " + text(declared) +
                         ", not the " + sizes_text(want.shape) + " that " + want.why + " makes");
}

}  // namespace orvane::unified
