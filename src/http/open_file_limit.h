#pragma once

namespace liftpass::http {

// Raises the soft limit on open files to the hard limit, so that many waiting
// connections do not run out of descriptors. Failure leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace liftpass::http
