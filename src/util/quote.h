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

// The same escapes without the quotes, and with `"` and `\` left as they
// are: for text from elsewhere (a service's error message, say) that is
// printed as part of a line, so that it can neither drive the terminal nor
// forge another line.
std::string EscapeUnprintable(std::string_view s);

}  // namespace corvane
