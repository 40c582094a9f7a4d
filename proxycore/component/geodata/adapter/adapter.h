// Connects the geodata databases to the GEOIP, GEOSITE and IP-ASN rules.
//
//   geodata::adapter::Install();   // once at start-up, before rules are parsed
#pragma once

namespace quarl::geodata::adapter {

// Installs the real databases behind rules::provider::SetGeodata.
void Install();

}  // namespace quarl::geodata::adapter
