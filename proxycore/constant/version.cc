#include "proxycore/constant/version.h"

#include <mutex>
#include <utility>

namespace quarl::constant {

namespace {

// The instruction-set level the compiler was allowed to assume, by the
// feature sets of the x86-64 psABI levels.
constexpr std::string_view CompiledAmd64Level() {
#if defined(__x86_64__)
#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512CD__) && \
    defined(__AVX512DQ__) && defined(__AVX512VL__)
  return "v4";
#elif defined(__AVX2__) && defined(__BMI2__) && defined(__FMA__)
  return "v3";
#elif defined(__SSE4_2__) && defined(__POPCNT__) && defined(__SSSE3__)
  return "v2";
#else
  return "v1";
#endif
#else
  return "";
#endif
}

std::mutex test_url_mu;
std::string& TestURL() {
  static std::string url = "https://www.gstatic.com/generate_204";
  return url;
}

}  // namespace

std::string_view BuildOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__mips64)
  return "mips64";
#elif defined(__mips__)
  return "mips";
#else
  return "unknown";
#endif
}

std::string_view ArmVersion() {
#if defined(__arm__) && defined(__ARM_ARCH)
#if __ARM_ARCH >= 7
  return "7";
#elif __ARM_ARCH == 6
  return "6";
#else
  return "5";
#endif
#else
  return "";
#endif
}

std::string_view MipsFloat() {
#if defined(__mips__) && defined(__mips_soft_float)
  return "softfloat";
#elif defined(__mips__)
  return "hardfloat";
#else
  return "";
#endif
}

std::string_view Amd64Level() { return CompiledAmd64Level(); }

std::string_view BuildArchVariant() {
  if (!Amd64Level().empty()) return Amd64Level();
  if (!ArmVersion().empty()) return ArmVersion();
  return MipsFloat();
}

std::string DefaultTestURL() {
  std::lock_guard lock(test_url_mu);
  return TestURL();
}

void SetDefaultTestURL(std::string url) {
  std::lock_guard lock(test_url_mu);
  TestURL() = std::move(url);
}

}  // namespace quarl::constant
