#pragma once
// The calling thread.

#include <string>
#include <vector>

namespace ns {

class Thread {
public:
    // The calling thread's stack, one text per frame, innermost first (the caller of this function first):
    // "<index> <image> 0x<address> <symbol> + <offset>".
    static std::vector<std::string> callStackSymbols();
    static bool isMainThread();
};

} // namespace ns
