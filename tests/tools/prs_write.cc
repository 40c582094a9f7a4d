// Writes a binary rule-set file from rule lines on standard input.
//
//   prs_write domain|ipcidr OUT < lines
//
// Lines that are empty or start with "#" are skipped; a line the set refuses
// fails the whole run, so a fixture never silently loses rules.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "proxycore/component/cidr/ipcidr_set.h"
#include "proxycore/component/ruleset/prs.h"
#include "proxycore/component/trie/domain_trie.h"

int main(int argc, char** argv) {
  using namespace quarl;
  if (argc != 3) {
    std::cerr << "usage: prs_write domain|ipcidr OUT < lines\n";
    return 2;
  }
  std::string kind = argv[1];
  trie::DomainTrie<bool> domains;
  cidr::IpCidrSet ips;
  int64_t count = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto r = kind == "domain" ? domains.Insert(line, true) : ips.AddIpCidrForString(line);
    if (!r) {
      std::cerr << line << ": " << r.error().Message() << "\n";
      return 1;
    }
    ++count;
  }
  Result<std::string> file = Unexpected(Error("unknown kind " + kind));
  if (kind == "domain") {
    auto set = domains.NewDomainSet();
    file = ruleset::WritePrsDomain(set.get(), count);
  } else if (kind == "ipcidr") {
    if (auto r = ips.Merge(); !r) file = Unexpected(r.error());
    else file = ruleset::WritePrsIpCidr(&ips, count);
  }
  if (!file) {
    std::cerr << file.error().Message() << "\n";
    return 1;
  }
  std::ofstream(argv[2], std::ios::binary) << *file;
  return 0;
}
