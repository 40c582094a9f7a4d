// Building the tables of a sudoku endpoint from its settings.
//
//   auto tables = sudoku::NewTablesWithCustomPatterns(seed, "prefer_entropy", "", {});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proxycore/transport/sudoku/obfs/sudoku/table.h"

namespace quarl::sudoku {

// One table, with its build time logged at info level.
Result<obfs::TablePtr> NewTableWithCustom(std::string_view key, std::string_view table_type,
                                          std::string_view custom_pattern);

// One table per pattern of `patterns`; when that is empty, one for `pattern`
// (or for no pattern). The first failure is returned.
Result<std::vector<obfs::TablePtr>> NewTablesWithCustomPatterns(
    std::string_view key, std::string_view table_type, std::string_view pattern,
    const std::vector<std::string>& patterns);

}  // namespace quarl::sudoku
