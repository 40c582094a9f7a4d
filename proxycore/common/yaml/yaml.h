// Reads a YAML document (the profile, provider payloads) into the loosely
// typed value tree that the option-map decoder and the profile reader take.
//
//   auto doc = yaml::Load(bytes);          // Result<structure::Value>
//   if (!doc) return Unexpected(doc.error());
//
// Plain scalars are typed by the YAML 1.2 core schema (null, true/false,
// integers in decimal, 0x, 0o, 0b or leading-0 octal with "_" allowed, floats,
// .inf and .nan); quoted scalars stay text. Merge keys ("<<") are expanded,
// explicit keys winning over merged ones. Aliases are copied, and a document
// whose aliases would expand far beyond its own size is refused, so a small
// hostile document cannot exhaust memory. Every failure is an error value.
#pragma once

#include <string_view>

#include "proxycore/common/error/error.h"
#include "proxycore/common/structure/value.h"

namespace quarl::yaml {

// Parses the first document of `text`. An empty document gives a null value.
Result<structure::Value> Load(std::string_view text);

// The value a plain (unquoted, untagged) scalar stands for.
structure::Value ResolvePlain(std::string_view text);

}  // namespace quarl::yaml
