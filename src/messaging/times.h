// Times as the messaging side stores them.
#pragma once

#include <string>

namespace meshlark::messaging {

// A time as decimal text: seconds since the epoch in the shortest form that
// reads back as the same double, always with a decimal point.
std::string time_text(double seconds);
// The current time in seconds since the epoch, with fraction.
double now_seconds();

}  // namespace meshlark::messaging
