// The date and time as the program's log lines and reports write them.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace liftpass::base {

// Appends "YYYY/MM/DD", `between`, then "HH:MM:SS" for `when` (a broken-down time,
// usually local): four-digit year, the rest two digits, 24-hour clock. The process
// log puts a blank between date and time, the access log and recovery reports " - ".
void AppendTimeStamp(std::string& out, const std::tm& when, std::string_view between);

}  // namespace liftpass::base
