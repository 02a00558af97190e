#pragma once
// Read before every file of the clang locking check (-include). clang 14 lacks the builtin that the standard
// library's std::source_location needs, so the check declares a stand-in with the same interface; the check
// only reads the code and generates none, so the stand-in's values never matter.

#include <source_location>

#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
    static constexpr source_location current() noexcept { return {}; }
    constexpr unsigned line() const noexcept { return 0; }
    constexpr unsigned column() const noexcept { return 0; }
    constexpr const char* file_name() const noexcept { return ""; }
    constexpr const char* function_name() const noexcept { return ""; }
};
} // namespace std
#endif
