#pragma once
// The system log. The message is data, never a format.

#include <functional>
#include <string_view>

namespace ns {

// Writes one line at the informational level under the program's name.
void systemLog(std::string_view message);

// Tests reroute the system log; an empty function restores it.
void setSystemLogSink(std::function<void(std::string_view)> sink);

} // namespace ns
