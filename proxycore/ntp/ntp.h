// The process-wide clock offset learned from an NTP server, and the corrected
// clock every TLS configuration and time-stamping protocol of the core uses.
//
//   auto t = ntp::Now();                 // system time + offset
//   ntp::SetOffset(std::chrono::seconds(2));   // the NTP service does this
//
// The offset is the server's clock minus the local clock (positive when the
// system clock is behind); it is read and written atomically from any thread.
#pragma once

#include <chrono>

namespace quarl::ntp {

using TimePoint = std::chrono::system_clock::time_point;
using Offset = std::chrono::nanoseconds;

void SetOffset(Offset offset);
Offset GetOffset();
// Stores `desired` only while the offset is still `expected`; true when stored.
bool CompareAndSwapOffset(Offset expected, Offset desired);
// The system's current time plus the offset.
TimePoint Now();

}  // namespace quarl::ntp
