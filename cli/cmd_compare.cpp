// qar compare REF TEST [--json] [--bands]: the objective quality measure of tools/quality.
#include <iostream>

#include "commands.h"
#include "compare_command.h"
#include "qar_signal_source.h"

namespace qarcli {

const CommandSpec kCompareSpec = {
    "compare",
    "measure how close a decoded file is to its reference",
    "REF TEST [--json] [--bands]",
    "Align TEST to REF by cross-correlation and report SNR, segmental SNR and a perceptual\n"
    "noise-to-mask ratio (mean NMR in dB and the share of frames with audible noise).\n"
    "TEST (or REF) may be a qar file: it is decoded as 'qar decode' would. The files are\n"
    "streamed, so memory does not grow with their length.",
    {"REF", "TEST"},
    2,
    {{"json", 0, "", "print one JSON object for scripts"},
     {"bands", 0, "", "also the NMR of each channel and of each critical band: where the noise is"}},
    "A weak match (a silent or unrelated TEST, whose delay is then arbitrary) and a\n"
    "silent REF are warned about; figures that cannot be measured show as n/a.\n"
    "The auditory model is described in docs/quality-measure.md.\n"
    "Exit status: 0 success, 1 usage error, 2 a file is unreadable.\n",
};

// Turns the parsed arguments back into a word list, because the comparison code takes its own
// command line. Its return value becomes the exit status unchanged.
int RunCompare(const ParsedArgs& args)
{
    std::vector<std::string> words = args.positionals();
    // Parsing has separated the flags from the positionals, so they are put back in long form. An
    // option added to kCompareSpec needs a line here too, or it would be accepted and have no
    // effect.
    if (args.flag("json")) words.push_back("--json");
    if (args.flag("bands")) words.push_back("--bands");
    qar::quality::CompareHost host;
    // The host carries what differs for this tool: how a source is opened, which is where qar
    // files come in, and the prefix of messages.
    host.open = OpenCompareSource;
    host.messagePrefix = "qar";
    return qar::quality::RunCompare("qar compare", words, std::cout, std::cerr, host);
}

}  // namespace qarcli
