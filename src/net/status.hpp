#pragma once
// Standard HTTP reason phrases.
#include <string>
#include <string_view>

namespace net {

// The standard phrase of a status code ("Not Found"); empty when it has none.
std::string_view reason_phrase(int status);

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_line(int status);

}  // namespace net
