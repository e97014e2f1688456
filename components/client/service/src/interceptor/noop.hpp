#pragma once
// The no-op back-end: captures nothing and injects nothing. The interceptor's state
// before capture is first applied and whenever capture is off.

namespace tolv::interceptor {

struct NoopInterceptor {};

}  // namespace tolv::interceptor
