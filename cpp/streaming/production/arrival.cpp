/*
 * Keeps one utterance's audio arrival window; the first piece after an end or a drop reopens it
 * with its total back at zero.
 */
#include "streaming/production/arrival.h"

namespace orvane::streaming {

void ArrivalWindow::note(double seconds, double now) {
    if (!t0 || done) {
        t0 = now;
        s = 0.0;
        done = false;
    }
    s = s + (seconds > 0.0 ? seconds : 0.0);
}

void ArrivalWindow::ended(double now) {
    if (!done) t_end = now;
    done = true;
}

void ArrivalWindow::dropped() {
    t0.reset();
    s = 0.0;
    done = false;
}

}  // namespace orvane::streaming
