/*
 * Publishes the chain's timing, window, latency and latent-layout constants as plain Python ints
 * on the module passed in, then gives that same module to the PCM, WSOLA, color and RGB binders in
 * turn, so every kernel and constant lands on one module.
 */
#include "bindings.h"
#include "kernels_py.h"
#include "model_host/chain/constants.h"
#include "model_host/chain/wsola.h"

namespace orvane::model_host::py {

void bind_kernels(nanobind::module_& m) {
    // Plain ints, as the process layer and the tests read them.
    m.attr("SR") = SR;
    m.attr("SPF") = SPF;
    m.attr("SPC") = SPC;
    m.attr("FPS") = FPS;
    m.attr("WIN_SAMPLES") = WIN_SAMPLES;
    m.attr("TEMPO_SAMPLES") = TEMPO_SAMPLES;
    m.attr("CHUNK0_LAT") = CHUNK0_LAT;
    m.attr("STEADY_LAT") = STEADY_LAT;
    m.attr("STEADY_PX") = STEADY_PX;
    m.attr("PRESENT_DELAY_FRAMES") = PRESENT_DELAY_FRAMES;
    m.attr("LC") = LC;
    m.attr("LH") = LH;
    m.attr("LW") = LW;
    m.attr("PLANE") = PLANE;
    m.attr("CTX") = CTX;
    m.attr("NA") = NA;
    m.attr("CA") = CA;
    m.attr("FH") = FH;
    m.attr("FW") = FW;
    bind_pcm(m);
    bind_wsola(m);
    bind_color(m);
    bind_rgb(m);
}

}  // namespace orvane::model_host::py
