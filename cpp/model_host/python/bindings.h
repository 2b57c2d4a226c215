#pragma once
// Each concern of the model host module binds its own names; module.cpp calls
// them in the order the module's load needs.
#include <nanobind/nanobind.h>

namespace orvane::model_host::py {

void bind_std_streams(nanobind::module_& m);       // _IN, _OUT (before anything logs)
void bind_bundle(nanobind::module_& m);            // _elog, _imx_toc, _member_bytes, _listing
void bind_staging(nanobind::module_& m);           // _STAGED, _drop_staged (registered at exit)
void bind_cpu(nanobind::module_& m);               // effective_cpu_count, default_threads
void bind_selection(nanobind::module_& m);         // load_bundle and the model choice
void bind_kernels(nanobind::module_& m);           // PCM buffer, WSOLA, colour, RGB888
void bind_chain(nanobind::module_& m);             // LitertChain, decoder inputs
void bind_renderer(nanobind::module_& m);          // Renderer
void bind_stream_functions(nanobind::module_& m);  // read_exact, write_frame, emit
void bind_host(nanobind::module_& m);              // main, _run, _serve

}  // namespace orvane::model_host::py
