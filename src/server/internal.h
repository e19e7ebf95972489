#pragma once
// Settings handed from NewServer to the assembly, inside the package.
//
// Thread-safety: set and read on the starting thread before serving.

#include <chrono>

namespace site::server {

// The cached filesystem's refresh period (5 h unless set).
void SetRefreshPeriod(std::chrono::nanoseconds period);
std::chrono::nanoseconds RefreshPeriod();

}  // namespace site::server
