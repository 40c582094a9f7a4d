// What the core knows about its own build: its version, the words the
// updater uses to name release files, and the process-wide default test URL.
//
//   fmt::format("pandro/{}", constant::CoreVersionText);    // user agent
//   constant::DefaultTestURL();        // "https://www.gstatic.com/generate_204"
//   constant::SetDefaultTestURL(url);  // the embedding bridge, before parsing a profile
#pragma once

#include <string>
#include <string_view>

namespace quarl::constant {

// The core's version text.
inline constexpr std::string_view CoreVersionText = "1.10.0";

// The operating-system and architecture words of release file names
// ("linux", "amd64", "arm64", ...).
std::string_view BuildOS();
std::string_view BuildArch();

// The three build settings the core records about itself; each is empty when
// the build has none (only the matching architecture has one).
// ARM architecture version of a 32-bit ARM build ("5", "6", "7").
std::string_view ArmVersion();
// MIPS floating-point mode ("hardfloat", "softfloat").
std::string_view MipsFloat();
// x86-64 micro-architecture level ("v1" to "v4"), part of the release file
// name the updater downloads.
std::string_view Amd64Level();
// The variant of `BuildArch` that goes with it: the level for amd64, the ARM
// version for arm, the float mode for mips; empty otherwise.
std::string_view BuildArchVariant();

// The test URL used where a profile names none. Safe from any thread.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

}  // namespace quarl::constant
