// qar: command-line front end of the qar audio codec library.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "args.h"
#include "commands.h"
#include "errors.h"
#include "interrupt.h"
#include "qar/qar.h"

namespace qarcli {
namespace {

void PrintOverview(std::FILE* to)
{
    std::fprintf(to,
        "Usage: qar COMMAND [ARGS] [OPTIONS]\n\n"
        "qar codes audio at a fixed bit rate with the qar codec.\n\nCommands:\n");
    for (const Command& c : Commands()) {
        std::fprintf(to, "  %-8s %s\n", c.syntax.name.c_str(), c.syntax.oneLine.c_str());
    }
    std::fprintf(to, "\n'qar COMMAND --help' describes a command; 'qar --version' shows the versions.\n");
}

void PrintVersion()
{
    uint32_t count = 0;
    uint16_t width = 0;
    const void* table = nullptr;
    std::string library = "unknown";
    // The entry is read only if the table has at least four 32-bit values; otherwise the version
    // stays "unknown".
    if (CodecGetTable(4, &count, &width, &table) == QAR_OK && table && count >= 4 && width == 32) {
        uint32_t version = static_cast<const uint32_t*>(table)[3];
        // The high half is the major number and the low half the minor, so 0x00010002 prints as
        // 1.2.
        library = std::to_string(version >> 16) + "." + std::to_string(version & 0xFFFF);
    }
    std::printf("qar %s (codec library %s, library id %u)\n", QAR_CLI_VERSION, library.c_str(), CodecGetLibraryId());
}

int Run(const std::vector<std::string>& words)
{
    // Without a command the overview is an error message: it goes to stderr with the usage status,
    // while an explicit --help uses stdout and succeeds.
    if (words.empty()) {
        PrintOverview(stderr);
        return kExitUsage;
    }
    const std::string& name = words[0];
    if (name == "--help" || name == "-h") {
        PrintOverview(stdout);
        return kExitOk;
    }
    if (name == "--version" || name == "-V") {
        PrintVersion();
        return kExitOk;
    }
    std::vector<std::string> rest(words.begin() + 1, words.end());
    if (name == "help") {
        if (rest.empty()) {
            PrintOverview(stdout);
            return kExitOk;
        }
        // Makes 'qar help NAME' behave like 'qar NAME --help'; words after NAME are dropped.
        rest = {"--help"};
    }
    // words[1] exists here, because a bare 'help' has already returned.
    const std::string& commandName = name == "help" ? words[1] : name;
    for (const Command& c : Commands()) {
        if (c.syntax.name != commandName) continue;
        ParsedArgs args = ParseArgs(c.syntax, rest);
        if (args.help()) {
            std::fputs(FormatHelp(c.syntax).c_str(), stdout);
            return kExitOk;
        }
        return c.run(args);
    }
    throw UsageError("unknown command '" + commandName + "' (see 'qar --help')");
}

}  // namespace
}  // namespace qarcli

int main(int argc, char** argv)
{
    using namespace qarcli;
    InstallInterruptHandler();
    try {
        // Exceptions are caught out here so that unwinding runs the destructors, which remove
        // unfinished outputs, before the status is returned. CliError must be caught ahead of
        // std::exception, its base, or its own status would be lost.
        return Run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const CliError& e) {
        // Pushes out buffered normal output first, so that it comes before the error when both go
        // to the same terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "qar: %s\n", e.what());
        return e.status();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "qar: out of memory\n");
        return kExitInputOutput;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qar: internal error: %s\n", e.what());
        return kExitCodec;
    }
}
