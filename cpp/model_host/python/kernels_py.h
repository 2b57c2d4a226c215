#pragma once
// Python surface of the renderer's kernels (PCM buffer, WSOLA, colour
// correction, RGB888 conversion), and what other bindings of this module use
// of it: the C++ correction behind a Python `ColorCorrect`, and the RGB
// worker count as the renderer reads it.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "model_host/chain/color.h"

namespace orvane::model_host::py {

// The Python `ColorCorrect`: the five fields exactly as given, plus the C++
// correction built from them.
struct PyColorCorrect {
    std::string kind;
    nanobind::object lut;
    nanobind::object gain;
    nanobind::object bias;
    std::string source;
    ColorCorrect core;
};

// nullptr for None; TypeError for anything that is not a ColorCorrect.
const ColorCorrect* color_core(nanobind::handle cc);
// Wraps a C++ correction as a Python ColorCorrect (arrays as new numpy arrays).
nanobind::object color_to_python(const ColorCorrect& cc);

// rgb_threads() with the module's effective_cpu_count (looked up at each
// call, so it can be replaced from Python), read from ONDREL2_RGB_THREADS.
int rgb_threads_py();

void bind_pcm(nanobind::module_& m);
void bind_wsola(nanobind::module_& m);
void bind_color(nanobind::module_& m);
void bind_rgb(nanobind::module_& m);

}  // namespace orvane::model_host::py
