#pragma once
// Each concern of the local render module binds its own names; module.cpp
// calls them in the order the module's load needs.
#include <nanobind/nanobind.h>

namespace orvane::local::py {

void bind_settings(nanobind::module_& m);  // module load: ORVANE_RENDER_QUIET, errors, lock facility
void bind_cache(nanobind::module_& m);     // _materialise and the avatar cache
void bind_audio(nanobind::module_& m);     // audio input to 16 kHz int16 PCM
void bind_avatar(nanobind::module_& m);    // open, Avatar, render driver, RenderStats
void bind_adapters(nanobind::module_& m);  // session and first-generation engine adapters

}  // namespace orvane::local::py
