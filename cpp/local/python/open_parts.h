#pragma once
// The pieces that bind_avatar() puts together: the render clock and frame
// count, the Avatar with its render generator, and open() with engine choice.
#include <nanobind/nanobind.h>

#include "local/render/render_stats.h"

namespace orvane::local::py {

// One render's clock, shared by the render generator and the pieces it
// hands to the engine.
struct PyRenderClock {
    render_stats::RenderClock clock;
};

void bind_render_clock(nanobind::module_& m);   // RenderStats, _RenderClock, _expected_frames
void bind_avatar_object(nanobind::module_& m);  // Avatar and its render generator
void bind_open_functions(nanobind::module_& m); // open, _engine_of, _open_engine, ...

}  // namespace orvane::local::py
