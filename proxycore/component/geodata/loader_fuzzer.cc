// Writes each input as a data file and asks both loaders for a GeoSite list
// and a GeoIP code; a hostile file must end in an error, never a crash, an
// endless scan or an allocation sized by a forged length.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "proxycore/common/path/path.h"
#include "proxycore/component/geodata/loader.h"
#include "proxycore/log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One directory per process (afl-fuzz forks many) under $TMPDIR, removed
  // at exit so that long runs leave nothing behind; never destroyed, as the
  // exit handler runs after static destructors.
  static const std::string& dir = *[] {
    auto* d = new std::string((std::filesystem::temp_directory_path() /
                               ("quarl-geodata-fuzz-" + std::to_string(getpid()))).string());
    ::mkdir(d->c_str(), 0700);
    // Every refused file logs a line; printing them would only slow the run.
    quarl::log::SetLevel(quarl::log::LogLevel::kSilent);
    quarl::constant::SetHomeDir(*d);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return d;
  }();
  {
    std::ofstream out(dir + "/fuzz.dat", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"standard", "memconservative"}) {
    auto l = quarl::geodata::GetGeoDataLoader(name);
    (void)(*l)->LoadSiteByPath("fuzz.dat", "cn");
    (void)(*l)->LoadIPByPath("fuzz.dat", "cn");
    (void)(*l)->LoadSiteByBytes(bytes, "cn");
  }
  return 0;
}
