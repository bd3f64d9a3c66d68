// The rows of a statement, or its error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace liftpass::db {

// One value in text form; nullopt for SQL NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

// The rows of a statement (column names in the server's order), or its error.
struct QueryResult {
  base::Error err;
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

}  // namespace liftpass::db
