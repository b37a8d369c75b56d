// Fixed English texts for system error numbers and signals.
//
// strerror and strsignal follow the user's locale and change wording between
// C library versions; the panel's failure texts must read the same
// everywhere, so both are tables here.
#pragma once

#include <string>

namespace proc {

// The description of errno value `number`, first letter in lower case
// ("no such file or directory"); "errno N" for numbers without one.
std::string errno_text(int number);

// The name of signal `number` ("killed"); "signal N" beyond the table.
std::string signal_name(int number);

}  // namespace proc
