// Arbitrary subscription bodies: conversion must end in entries or an error,
// whatever the links hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "proxycore/common/convert/convert.h"
#include "proxycore/common/structure/value.h"
#include "proxycore/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Every skipped link logs a line; printing them would only slow the run.
  static const bool quiet = (quarl::log::SetLevel(quarl::log::LogLevel::kSilent), true);
  (void)quiet;
  auto r = quarl::convert::ConvertsV2Ray(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    for (const auto& v : *r) {
      (void)quarl::structure::ToJson(v).dump(-1, ' ', false,
                                             nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  return 0;
}
