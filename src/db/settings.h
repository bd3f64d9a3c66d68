// Where and as whom the database layer connects.
#pragma once

#include <cstdint>
#include <string>

namespace liftpass::db {

// Where and as whom to connect: the five database settings of the configuration.
struct Settings {
  std::string host;  // a host name, an address, a comma-separated list, or a socket directory
  std::int64_t port = 0;
  std::string user;
  std::string password;
  std::string dbname;
};

}  // namespace liftpass::db
