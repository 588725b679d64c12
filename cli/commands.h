// The tool's commands. Each declares its command line and runs on the parsed arguments,
// returning the exit status; failures are thrown as CliError.
#pragma once

#include <vector>

#include "args.h"

namespace qarcli {

struct Command {
    const CommandSpec& syntax;
    int (*run)(const ParsedArgs& args);
};

extern const CommandSpec kEncodeSpec, kDecodeSpec, kListSpec, kInfoSpec, kDemoSpec, kCompareSpec;
int RunEncode(const ParsedArgs& args);
int RunDecode(const ParsedArgs& args);
int RunList(const ParsedArgs& args);
int RunInfo(const ParsedArgs& args);
int RunDemo(const ParsedArgs& args);
int RunCompare(const ParsedArgs& args);

const std::vector<Command>& Commands();

}  // namespace qarcli
