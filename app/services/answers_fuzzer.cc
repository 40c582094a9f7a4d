// Account-API and controller answers, day files, settings files, resolver and
// route tables, bypass text and redaction: every reader of outside text the
// services have, fed the same bytes. The first byte picks the reader.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/services/api_route.h"
#include "app/services/applog.h"
#include "app/services/bypass.h"
#include "app/services/controller.h"
#include "app/services/fakeip.h"
#include "app/services/panel_client.h"
#include "app/services/settings.h"
#include "app/services/stats_reader.h"
#include "app/services/values.h"

using namespace quarl::app;

namespace {

void Account(const std::string& text) {
  CompactBody(text);
  NormalizeApiBase(text);
  DecodeSession(text);
  auto j = ParseJson(text);
  if (!j) return;
  BackendErrorMessage(*j);
  const Json* data = Find(*j, "data");
  if (data && data->is_object()) {
    ParsePlanInfo(*data);
    JsonInt(Find(*data, "resend_after"));
  }
  DecodeLandingNodes(*j);
  DecodeCustomRules(*j);
}

void Controller(const std::string& text) {
  auto a = ParseConnectionListing(text, {"proxy.example"}, false, true);
  auto b = ParseConnectionListing(text, {}, true, true);
  // Hidden connections are a subset of all of them.
  if (a.summary.count > b.summary.count) std::abort();
  if (auto j = ParseJson(text)) {
    ParseProxyGroups(*j);
    if (const Json* list = Find(*j, "connections"); list && list->is_array())
      for (const auto& c : *list) ParseConnection(c);
  }
  DetectProxyType(text);
}

void Settings_(const std::string& text) {
  static const std::string path = [] {
    char tmpl[] = "/tmp/app-settings-fuzz-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    return std::string(tmpl);
  }();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  Settings s(path);
  for (const char* key : {"mode", "localProxyPort", "bypassLAN", "groupSelections", "apiZoneCheckedAt"}) {
    s.GetString(key);
    s.GetBool(key);
    s.GetInteger(key);
    s.GetDouble(key);
    s.GetObjectBool(key);
  }
  std::error_code ec;
  std::filesystem::remove(path + ".bad", ec);
  std::filesystem::remove(path, ec);
}

void Tables(const std::string& text) {
  UsableSystemDns(ParseResolvConf(text));
  ParseProcNetRoute(text);
  auto parsed = ParseCustomBypass(text);
  for (const auto& r : parsed.routes)
    if (!NormalizeIPv4CIDR(r)) std::abort();  // normalised ranges read back
  NormalizedFakeIPRange(text);
  CidrNetwork(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: Account(text); break;
    case 1: Controller(text); break;
    case 2: DecodeStatsDay(text), DecodeDayTotals(text); break;
    case 3: Settings_(text); break;
    case 4: Tables(text); break;
    case 5: RedactForLog(text); break;
  }
  return 0;
}
