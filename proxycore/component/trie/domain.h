// The one rule for what a domain text is, shared by the domain trie, the
// succinct domain set and the configuration readers.
//
//   auto labels = trie::ValidAndSplitDomain(".Example.com");  // {"", "example", "com"}
//   trie::ValidAndSplitDomain("example.com.");                // nullopt
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::trie {

// Lower-cases the text and splits it at every "."; nullopt when the text is
// empty, ends with ".", starts or ends with white space, or has an empty label
// other than the first (a leading dot is allowed).
std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

// The same split for lookups, without allocating: lower-cases `domain` into
// `buf` and puts its labels, as views into `buf`, in `labels`. Returns their
// number; 0 where ValidAndSplitDomain gives nullopt; -1 when the text or
// its labels do not fit (the caller then uses ValidAndSplitDomain).
int SplitDomainInto(std::string_view domain, std::span<char> buf, std::span<std::string_view> labels);

// ASCII lower-casing; host names reach the core in their ASCII (punycode) form.
std::string ToLowerASCII(std::string_view s);

// Reverses a UTF-8 text character by character (bytes that are not valid
// UTF-8 count as one character each), so that reversing twice is the identity.
std::string ReverseRunes(std::string_view s);

}  // namespace quarl::trie
