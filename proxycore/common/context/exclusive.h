// A context callback whose removal waits for it: for callbacks that touch
// something the caller frees right after the wait (a borrowed connection,
// an executor that ends with the call).
//
//   auto reg = OnDoneExclusive(ctx, [c] { c->Close(); });
//   ... co_await the exchange ...
//   reg.Stop();   // from here on no close runs or is running
#pragma once

#include <functional>

#include "proxycore/common/context/context.h"

namespace quarl {

// Like `ctx->OnDone(fn)`, but the registration's Stop and `fn` exclude each
// other: once Stop has returned, `fn` neither runs nor is running. `fn` must
// not stop its own registration.
Context::Registration OnDoneExclusive(const ContextPtr& ctx, std::function<void()> fn);

}  // namespace quarl
