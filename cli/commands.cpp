/*
 * Builds the table that pairs each command's specification with its run function, once, on the
 * first call.
 */
#include "commands.h"

namespace qarcli {

const std::vector<Command>& Commands()
{
    static const std::vector<Command> commands = {
        {kEncodeSpec, RunEncode}, {kDecodeSpec, RunDecode}, {kListSpec, RunList},
        {kInfoSpec, RunInfo},     {kDemoSpec, RunDemo},     {kCompareSpec, RunCompare},
    };
    return commands;
}

}  // namespace qarcli
