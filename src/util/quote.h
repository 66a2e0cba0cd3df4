// Quote renders text for messages the way "%q" does: in double quotes, with
// \a \b \f \n \r \t \v \\ \" as short escapes, other control bytes and DEL as
// \xNN, each byte of invalid UTF-8 as \xNN, other non-printable characters as
// \uNNNN (or \UNNNNNNNN), and printable characters, non-ASCII included, as
// they are.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

std::string Quote(std::string_view s);

}  // namespace corvane
