// qar-compare REF TEST [--json]: the quality measure on two audio files.
#include <iostream>
#include <string>
#include <vector>

#include "compare_command.h"

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    return qar::quality::RunCompare("qar-compare", args, std::cout, std::cerr);
}
