/*
 * Writes prefixed messages to stderr and formats numbers through fixed local buffers, which
 * snprintf truncates rather than overruns.
 */
#include "report.h"

#include <cmath>
#include <cstdio>

namespace qarcli {

void Warn(const std::string& message) { std::fprintf(stderr, "qar: warning: %s\n", message.c_str()); }

void Note(bool verbose, const std::string& message)
{
    if (verbose) std::fprintf(stderr, "qar: %s\n", message.c_str());
}

void Notice(const std::string& message) { std::fprintf(stderr, "qar: %s\n", message.c_str()); }

std::string FormatDuration(double seconds)
{
    // Rounded once, before splitting into fields, so a carry reaches the minutes: 59.9996 s
    // becomes 60000 ms and prints as 1:00.000, not 0:60.000.
    long long ms = std::llround(seconds * 1000.0);
    char text[40];
    if (ms >= 3600000) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                      ms % 1000);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", ms / 60000, ms / 1000 % 60, ms % 1000);
    }
    return text;
}

std::string Fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace qarcli
