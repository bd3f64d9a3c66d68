#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace liftpass::db {

// One value in text form; nullopt for SQL NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// The rows of a statement, or its error.
struct QueryResult {
  Error err;
  std::vector<std::string> columns;
  std::vector<Row> rows;

  // Index of the column named `name`, or -1.
  int ColumnIndex(const std::string& name) const {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
};

}  // namespace liftpass::db
