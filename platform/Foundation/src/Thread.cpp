/*
 * Lists the calling thread's stack as readable lines and tells whether the caller is on the main
 * thread. callStackSymbols collects at most 128 addresses, drops the frames up to its own, then
 * asks dladdr for the image and symbol of each one left.
 */
#include "Foundation/Thread.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ns {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    // The demangler allocates its result with malloc, hence the free deleter. A name it can't
    // demangle is returned unchanged.
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace

__attribute__((noinline)) std::vector<std::string> Thread::callStackSymbols() {
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    std::vector<std::string> out;
    // The caller comes first: skip this function's frame and whatever an instrumented build puts before it.
    int first = 1;
    for (int i = 0; i < count; ++i) {
        Dl_info info{};
        if (::dladdr(frames[i], &info) != 0 && info.dli_saddr == reinterpret_cast<void*>(&Thread::callStackSymbols)) {
            first = i + 1;
            break;
        }
    }
    for (int i = first; i < count; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        std::string image = "???";
        std::string symbol;
        std::uintptr_t offset = 0;
        Dl_info info{};
        if (::dladdr(frames[i], &info) != 0) {
            if (info.dli_fname && *info.dli_fname)
                image = baseName(info.dli_fname);
            if (info.dli_sname) {
                symbol = demangle(info.dli_sname);
                offset = address - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
            } else if (info.dli_fbase) {
                // Without a symbol the offset counts from the image's load address, and the image
                // name stands in for the symbol below. With one it counts from the symbol: address
                // 0x401156 in a function at 0x401136 ends in "+ 32".
                offset = address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
            }
        }
        if (symbol.empty())
            symbol = image;
        char head[96];
        std::snprintf(head, sizeof head, "%-4d%-35s 0x%016lx ", i - first, image.c_str(),
                      static_cast<unsigned long>(address));
        out.push_back(std::string(head) + symbol + " + " + std::to_string(offset));
    }
    return out;
}

bool Thread::isMainThread() {
    // On Linux the thread id of the main thread equals the process id.
    return ::gettid() == ::getpid();
}

} // namespace ns
