// Messages on stderr: warnings and notices always, notes only with -v. Results go to stdout.
#pragma once

#include <string>

namespace qarcli {

void Warn(const std::string& message);
void Note(bool verbose, const std::string& message);
// Something done to the audio that the user did not ask for (a down-mix, a resampling).
void Notice(const std::string& message);
// "1:02.345" for a number of seconds.
std::string FormatDuration(double seconds);
// "%.*f" into a std::string.
std::string Fixed(double value, int decimals);

}  // namespace qarcli
