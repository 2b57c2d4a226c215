/*
 * Defines the Python extension module `host`; at import, each bind_ call below adds its group of
 * functions, classes and constants to `m`, in the order listed.
 */
#include "bindings.h"

namespace nb = nanobind;
using namespace orvane::unified::py;

NB_MODULE(host, m) {
    m.doc() = "Unified renderer: assets, audio features, motion and composition";
    bind_constants(m);
    bind_seeds(m);
    bind_feature_funcs(m);
    bind_bspline(m);
    bind_tau(m);
    bind_path_delta(m);
    bind_rotvec(m);
    bind_session_factory(m);
    bind_trunk(m);
    bind_pack(m);
    bind_e3params(m);
    bind_identity(m);
    bind_eyemap(m);
    bind_xcal(m);
    bind_noise(m);
    bind_enc(m);
    bind_dets(m);
    bind_headl(m);
    bind_blink(m);
    bind_retr(m);
    bind_compose(m);
    bind_renderer(m);
}
