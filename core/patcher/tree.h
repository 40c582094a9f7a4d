// Small accessors over the profile's document tree shared by the patcher's
// steps. A value of the wrong kind reads as absent, so a malformed section is
// skipped instead of failing the patch.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "proxycore/common/structure/value.h"
#include "proxycore/common/utils/utils.h"

namespace quarl::patcher {

using structure::Value;
using structure::ValueMap;

// The mapping, list or text under `key`, or nullptr.
ValueMap* MapAt(ValueMap& m, std::string_view key);
Value::List* ListAt(ValueMap& m, std::string_view key);
const std::string* TextAt(const ValueMap& m, std::string_view key);

// The value the core's option decoder would read for `key`: the exact key
// first, else any key equal to it ignoring letter case and "_" against "-".
const Value* FindFolded(const ValueMap& m, std::string_view key);

void Remove(ValueMap& m, std::string_view key);
// Removes every key the option decoder would take for `key` (see
// FindFolded), so a differently spelt key cannot outlive a removal.
void RemoveFolded(ValueMap& m, std::string_view key);

// The text `name` of every mapping in the top-level `proxies` list, in order.
std::vector<std::string> ProxyNames(const ValueMap& root);

Value TextList(const std::vector<std::string>& texts);

using utils::TrimSpace;

// A JSON library error's text without the library's "[json.exception...] "
// tag.
std::string JsonMessage(const std::exception& e);

}  // namespace quarl::patcher
