// Small text helpers shared by the sudoku settings and tables.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quarl::sudoku::obfs {

// A character in single quotes with escapes ('y', '.', '\x00').
std::string QuoteChar(unsigned char c);
// A text in double quotes with escapes ("a\"b", "\x00"); bytes above 0x7e
// are escaped one by one.
std::string Quote(std::string_view s);
// Without leading and trailing ASCII white space.
std::string_view TrimWhiteSpace(std::string_view s);
std::string ToLowerASCII(std::string_view s);
// A duration in its short human form ("1.5ms").
std::string FormatElapsed(std::chrono::nanoseconds d);

}  // namespace quarl::sudoku::obfs
