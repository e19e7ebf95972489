#pragma once
// Ends the process the way an unrecoverable start-up failure does: writes
// "panic: <message>", a blank line and a trace of the calling thread to
// standard error, then exits with status 2.

#include <string_view>

namespace site::server {

[[noreturn]] void Panic(std::string_view message);

}  // namespace site::server
