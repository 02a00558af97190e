#pragma once
// Forced into every source of the fuzz builds. clang before 15 lacks the builtin that libstdc++'s
// <source_location> needs, so that header declares nothing there; this gives the same interface from the older
// builtins. Every object of a fuzz build that uses it is compiled by clang with this header, so its layout
// (not libstdc++'s) is the only one any such object sees.
#if defined(__clang__) && __clang_major__ < 15 && defined(__cplusplus)
#include <source_location>
#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
    static consteval source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             unsigned line = __builtin_LINE(), unsigned column = __builtin_COLUMN()) {
        source_location here;
        here.file_ = file;
        here.function_ = function;
        here.line_ = line;
        here.column_ = column;
        return here;
    }
    constexpr source_location() noexcept = default;
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return column_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    unsigned line_ = 0;
    unsigned column_ = 0;
};
} // namespace std
#endif
#endif
