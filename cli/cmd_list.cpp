// qar list: the codec's catalogue.
#include <cstdio>

#include "catalogue.h"
#include "commands.h"
#include "errors.h"
#include "report.h"
#include "table.h"

namespace qarcli {

const CommandSpec kListSpec = {
    "list",
    "list the codec's variants",
    "[-v]",
    "List the codec's variants: catalogue index, four-character code, VariantCode,\n"
    "channels, sampling rate, bit rate, samples and bits per frame, frame duration and\n"
    "names. Any of the first three columns can be given to 'qar encode --variant'.",
    {},
    0,
    {},
    "With -v the long names are shown as well.\n",
};

// Goes through the catalogue twice: the first pass builds the table, the second gives the warnings
// after the table has been written. Inconsistent entries are still listed, but a single one turns
// the exit status into kExitCodec.
int RunList(const ParsedArgs& args)
{
    const bool verbose = args.verbose();
    std::vector<std::string> headings = {"index", "code", "VariantCode", "ch",    "rate/Hz", "kbit/s",
                                         "samples", "bits", "frame/ms",   "short", "name"};
    if (verbose) headings.push_back("long name");
    // One letter for each of the eleven fixed columns, in heading order; a new column needs its
    // heading, its letter and its row value at the same position.
    TextTable table(headings, "rlrrrrrrrll");
    bool anyInconsistent = false;
    for (const Variant& v : Catalogue()) {
        // The values follow the order of the headings. An entry with a sampling rate of 0 has no
        // meaningful frame duration and shows a dash instead.
        std::vector<std::string> row = {std::to_string(v.index),
                                        v.fourCcText,
                                        VariantCodeText(v.variantCode),
                                        std::to_string(v.channels),
                                        std::to_string(v.sampleRate),
                                        Fixed(v.bitRate / 1000.0, 3),
                                        std::to_string(v.samplesPerFrame),
                                        std::to_string(v.bitsPerFrame),
                                        v.sampleRate ? Fixed(v.frameMilliseconds(), 1) : "-",
                                        v.shortName,
                                        v.mediumName};
        // Appended under the same condition as its heading, so rows and headings keep equal
        // lengths.
        if (verbose) row.push_back(v.longName);
        table.addRow(row);
        anyInconsistent = anyInconsistent || !v.inconsistency.empty();
    }
    // Written with fputs, so a percent sign in a name is not taken for a format.
    std::fputs(table.render().c_str(), stdout);
    for (const Variant& v : Catalogue()) {
        if (!v.inconsistency.empty()) Warn("catalogue entry " + std::to_string(v.index) + ": " + v.inconsistency);
    }
    return anyInconsistent ? kExitCodec : kExitOk;
}

}  // namespace qarcli
