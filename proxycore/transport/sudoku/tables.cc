#include "proxycore/transport/sudoku/tables.h"

#include <chrono>

#include "proxycore/log/log.h"
#include "proxycore/transport/sudoku/obfs/sudoku/text.h"

namespace quarl::sudoku {

Result<obfs::TablePtr> NewTableWithCustom(std::string_view key, std::string_view table_type,
                                          std::string_view custom_pattern) {
  auto start = std::chrono::steady_clock::now();
  auto t = obfs::NewTableWithCustom(key, table_type, custom_pattern);
  if (!t) return t;
  log::Infoln("[Sudoku] Tables initialized ({}, custom={}) in {}", table_type,
              !custom_pattern.empty(), obfs::FormatElapsed(std::chrono::steady_clock::now() - start));
  return t;
}

Result<std::vector<obfs::TablePtr>> NewTablesWithCustomPatterns(
    std::string_view key, std::string_view table_type, std::string_view pattern,
    const std::vector<std::string>& patterns) {
  std::vector<std::string> list = patterns;
  if (list.empty() && !obfs::TrimWhiteSpace(pattern).empty()) list.emplace_back(pattern);
  if (list.empty()) list.emplace_back();
  std::vector<obfs::TablePtr> out;
  for (const std::string& p : list) {
    auto t = NewTableWithCustom(key, table_type, obfs::TrimWhiteSpace(p));
    if (!t) return Unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace quarl::sudoku
