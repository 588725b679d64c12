/*
 * Parses command-line words against a CommandSpec and formats the matching help text. ParseArgs
 * sorts the words into positionals, flags and values, storing options under their long name
 * whichever spelling was typed. The accessors look values up by that name and convert on demand,
 * so a malformed number surfaces when it is asked for, not while parsing. Mistakes in the user's
 * input are thrown as UsageError.
 */
#include "args.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "errors.h"

namespace qarcli {
namespace {

const OptionSpec kCommonOptions[] = {
    {"verbose", 'v', "", "report what is being done on stderr"},
    {"help", 'h', "", "show this help and exit"},
};

const OptionSpec* FindOption(const CommandSpec& syntax, const std::string& longName, char shortName)
{
    // The command's own options are searched first, so they win over a common option with the same
    // spelling. An empty name or zero letter matches nothing, which lets an option go without a
    // short form.
    for (const OptionSpec& o : syntax.options) {
        if ((!longName.empty() && o.longName == longName) || (shortName && o.shortName == shortName)) return &o;
    }
    for (const OptionSpec& o : kCommonOptions) {
        if ((!longName.empty() && o.longName == longName) || (shortName && o.shortName == shortName)) return &o;
    }
    return nullptr;
}

std::string HelpHint(const CommandSpec& syntax) { return " (see 'qar " + syntax.name + " --help')"; }

}  // namespace

std::optional<std::string> ParsedArgs::value(const std::string& name) const
{
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::optional<double> ParsedArgs::number(const std::string& name, double min, double max) const
{
    std::optional<std::string> text = value(name);
    if (!text) return std::nullopt;
    // strtod does not clear errno, so an older error would be taken for this one. Empty text needs
    // its own test, because *end is then the terminator and it would pass as 0.
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text->c_str(), &end);
    if (text->empty() || *end != '\0' || errno != 0 || !std::isfinite(v)) {
        throw UsageError("--" + name + ": '" + *text + "' is not a number");
    }
    if (v < min || v > max) {
        std::ostringstream s;
        s << "--" << name << ": " << *text << " is outside " << min << " .. " << max;
        throw UsageError(s.str());
    }
    return v;
}

std::optional<uint64_t> ParsedArgs::integer(const std::string& name, uint64_t min, uint64_t max) const
{
    std::optional<std::string> text = value(name);
    if (!text) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text->c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps, turning -1 into 18446744073709551615, so a leading
    // sign is refused from the text.
    if (text->empty() || (*text)[0] == '-' || *end != '\0' || errno != 0) {
        throw UsageError("--" + name + ": '" + *text + "' is not a whole number");
    }
    if (v < min || v > max) {
        throw UsageError("--" + name + ": " + *text + " is outside " + std::to_string(min) + " .. " +
                         std::to_string(max));
    }
    return v;
}

ParsedArgs ParseArgs(const CommandSpec& syntax, const std::vector<std::string>& words)
{
    ParsedArgs out;
    bool onlyPositionals = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A lone dash and an empty word count as positionals.
        if (onlyPositionals || w.size() < 2 || w[0] != '-') {
            out.positionals_.push_back(w);
            continue;
        }
        if (w == "--") {
            onlyPositionals = true;
            continue;
        }
        std::string name;
        std::optional<std::string> inlineValue;
        const OptionSpec* option = nullptr;
        if (w[1] == '-') {
            // Splitting at the first equals sign lets the value contain more of them: --out=a=b
            // gives name out and value a=b.
            size_t eq = w.find('=');
            name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (eq != std::string::npos) inlineValue = w.substr(eq + 1);
            option = FindOption(syntax, name, 0);
        } else if (w.size() == 2) {
            option = FindOption(syntax, "", w[1]);
        }
        // A single dash with several letters also ends here, since short options are not bundled:
        // -vh is refused.
        if (!option) throw UsageError("unknown option " + w + HelpHint(syntax));
        if (option->valueName.empty()) {
            if (inlineValue) throw UsageError("--" + option->longName + " takes no value" + HelpHint(syntax));
            out.flags_.insert(option->longName);
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= words.size()) {
                throw UsageError("--" + option->longName + " needs a value " + option->valueName + HelpHint(syntax));
            }
            // The next word is taken as it stands, even with a leading dash, so a value such as -3
            // can follow its option.
            inlineValue = words[++i];
        }
        // A repeated option keeps its last value.
        out.values_[option->longName] = *inlineValue;
    }
    // Help is answered before positionals are counted, so it works on an otherwise incomplete
    // line.
    if (out.help()) return out;
    // Positionals past minPositionals are optional, up to the length of the list.
    if (out.positionals_.size() < syntax.minPositionals) {
        throw UsageError("missing " + syntax.positionals[out.positionals_.size()] + HelpHint(syntax));
    }
    if (out.positionals_.size() > syntax.positionals.size()) {
        throw UsageError("unexpected argument '" + out.positionals_[syntax.positionals.size()] + "'" + HelpHint(syntax));
    }
    return out;
}

std::string FormatHelp(const CommandSpec& syntax)
{
    std::ostringstream s;
    s << "Usage: qar " << syntax.name << " " << syntax.usage << "\n\n" << syntax.summary << "\n\nOptions:\n";
    auto emit = [&s](const OptionSpec& o) {
        std::string left = o.shortName ? std::string("-") + o.shortName + ", " : std::string("    ");
        left += "--" + o.longName;
        if (!o.valueName.empty()) left += " " + o.valueName;
        s << "  " << left;
        // Pads the left part to 24 characters so the help texts line up: "-v, --verbose" has 13
        // and gets 11 spaces. A longer one gets just the single space that follows.
        for (size_t pad = left.size(); pad < 24; ++pad) s << ' ';
        s << " " << o.help << "\n";
    };
    for (const OptionSpec& o : syntax.options) emit(o);
    for (const OptionSpec& o : kCommonOptions) emit(o);
    if (!syntax.details.empty()) s << "\n" << syntax.details;
    return s.str();
}

}  // namespace qarcli
