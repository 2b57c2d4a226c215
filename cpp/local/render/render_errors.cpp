/*
 * Maps the classes a render-ending error belongs to onto how it reaches the caller; the first
 * matching clause wins.
 */
#include "local/render/render_errors.h"

namespace orvane::local::render_errors {

RenderAction render_error_action(const RenderError& e) {
    // Closing is tested first, so a generator that is being closed always completes.
    if (e.generator_exit || e.avatar_error) return RenderAction::Reraise;
    if (e.engine_unavailable) return RenderAction::RefuseNotSupported;
    if (e.engine_failed || e.borrow_unavailable) return RenderAction::RefuseFailed;
    if (e.exception) return RenderAction::RefuseStopped;
    return RenderAction::Reraise;
}

}  // namespace orvane::local::render_errors
