// Name matching as a DOS directory search does it: '*' and '?' wildcards and an order of
// names, both without regard to the case of ASCII letters.
#pragma once

#include <string>
#include <string_view>

namespace tarkel::platform {

// `c` with A-Z mapped to a-z; other bytes unchanged.
inline char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerAscii(std::string_view text);

// True when `name` matches `pattern`: '*' stands for any run of characters (also none), '?'
// for exactly one, every other character for itself ignoring the case of ASCII letters.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// True when `pattern` holds a wildcard.
bool HasWildcard(std::string_view pattern);

// The order of search results: names compared ignoring case; names that differ only in case
// come in byte order, so the order is total.
bool NameOrderLess(std::string_view a, std::string_view b);

}  // namespace tarkel::platform
