#pragma once
// Stack traces for fault reports (internal to the http package).
//
// Thread-safety: may be called from any thread.

#include <string>

namespace site::http::internal {

// The calling thread's stack, one frame per line ("#3 0x55d0c2
// site::http::Foo() + 0x1a"), innermost first, without the frames of this
// function.
std::string StackTrace();

}  // namespace site::http::internal
