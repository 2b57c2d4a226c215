// Pictures fitted into a stream's output size.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

#include "bindings.h"
#include "owned_array.h"
#include "common/picture/fit.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace orvane::streaming::py {
namespace {

using Picture = nb::ndarray<const std::uint8_t, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

// A cast without conversion succeeds only for an input that already is a C-contiguous 3-d uint8
// CPU array; only such an input may be handed back unchanged below, while the converting cast may
// build a new array.
nb::object fit(nb::object picture, int width, int height) {
    if (width <= 0 || height <= 0) throw nb::value_error("picture sizes must be positive");
    Picture src;
    const bool as_is = nb::try_cast(picture, src, false);
    if (!as_is && !nb::try_cast(picture, src, true))
        throw nb::type_error("a picture must be a height x width x 3 uint8 array");
    // A zero height or width is refused just below with ValueError, before any output exists.
    const int h = static_cast<int>(src.shape(0)), w = static_cast<int>(src.shape(1));
    if (src.shape(2) != 3) throw nb::type_error("a picture must be a height x width x 3 uint8 array");
    if (w <= 0 || h <= 0) throw nb::value_error("picture sizes must be positive");
    // A picture that already has the size is handed on as it is.
    if (as_is && w == width && h == height) return picture;
    // The output buffer starts uninitialised, so fit_picture has to write every byte of it.
    auto out = new_array<std::uint8_t>({static_cast<std::size_t>(height), static_cast<std::size_t>(width), 3});
    {
        nb::gil_scoped_release unlocked;
        picture::fit_picture(src.data(), w, h, out.data, width, height);
    }
    return std::move(out.array);
}

}  // namespace

void bind_picture(nb::module_& m) {
    m.def("fit_picture", &fit, "picture"_a, "width"_a, "height"_a,
          "A BGR picture at width x height: scaled to fit with its aspect kept, centred on black.");
}

}  // namespace orvane::streaming::py
