#pragma once
// How an error that ends a render reaches the caller.
namespace orvane::local::render_errors {

// What the error is an instance of (subclasses included).
struct RenderError {
    bool generator_exit = false;      // the render generator is being closed
    bool avatar_error = false;        // any public error
    bool engine_unavailable = false;  // the session module's EngineUnavailable
    bool engine_failed = false;       // the session module's EngineFailed
    bool borrow_unavailable = false;  // the borrow module's BorrowUnavailable
    bool exception = false;           // derived from the ordinary exception base
};

enum class RenderAction {
    Reraise,             // the same error (a close completes; public errors pass)
    RefuseNotSupported,  // refuse(NotSupported, its message, its detail)
    RefuseFailed,        // refuse(Failed, its message, its detail)
    RefuseStopped        // refuse(Failed, "the render stopped", the error)
};

inline constexpr const char* kRenderStopped = "the render stopped";
inline constexpr const char* kAvatarClosed = "this avatar is closed";

// The first clause that matches, in this order: closing, public error,
// unavailable, failed, borrow refused, any other ordinary error; an
// interpreter signal (keyboard interrupt, exit) passes unchanged.
RenderAction render_error_action(const RenderError& e);

}  // namespace orvane::local::render_errors
