// The core tests run the composition stage on the OpenCV side linked into the
// test program, the way the extension module runs it after loading it.
#include "unified/compose/cv_ops.h"

extern "C" const orvane::unified::CvOps* orvane_p2u_cv_ops(int abi);

namespace {
const bool linked = (orvane::unified::use_cv_ops(orvane_p2u_cv_ops(orvane::unified::CV_OPS_ABI)), true);
}  // namespace
