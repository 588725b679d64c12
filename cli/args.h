// Command-line parsing: each command declares its options and positional arguments once;
// the same declaration drives parsing and the --help text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qarcli {

struct OptionSpec {
    std::string longName;   // without the leading "--"
    char shortName;         // 0 when there is none
    std::string valueName;  // empty for a flag
    std::string help;
};

struct CommandSpec {
    std::string name;
    std::string oneLine;  // for the command overview
    std::string usage;    // the part after "qar NAME"
    std::string summary;
    std::vector<std::string> positionals;  // names, for the help text
    size_t minPositionals;
    std::vector<OptionSpec> options;  // -h/--help and -v/--verbose are added by the parser
    std::string details;              // free text after the option list
};

class ParsedArgs {
public:
    const std::vector<std::string>& positionals() const { return positionals_; }
    bool flag(const std::string& name) const { return flags_.count(name) != 0; }
    std::optional<std::string> value(const std::string& name) const;
    bool verbose() const { return flag("verbose"); }
    bool help() const { return flag("help"); }

    // Typed option values; a malformed or out-of-range value is a usage error naming the option.
    std::optional<double> number(const std::string& name, double min, double max) const;
    std::optional<uint64_t> integer(const std::string& name, uint64_t min, uint64_t max) const;

private:
    friend ParsedArgs ParseArgs(const CommandSpec&, const std::vector<std::string>&);
    std::vector<std::string> positionals_;
    std::set<std::string> flags_;
    std::map<std::string, std::string> values_;
};

// Parses the words after the command name. Throws a usage error for unknown options, missing
// values and a wrong number of positionals (unless --help was given).
ParsedArgs ParseArgs(const CommandSpec& syntax, const std::vector<std::string>& words);

std::string FormatHelp(const CommandSpec& syntax);

}  // namespace qarcli
