// qar list: the codec's catalogue.
#include <cstdio>

#include "catalogue.h"
#include "commands.h"
#include "errors.h"
#include "report.h"
#include "table.h"

namespace qarcli {

// The options table is empty although the usage shows -v: RunList reads that switch through
// args.verbose(), as the encode and info commands do.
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
    "With -v the long names are shown as well.\n"
    "\n"
    "Each variant has four names, any one of which identifies it:\n"
    "  index        its place in the catalogue, 0..15 (the C API opens entry n by the\n"
    "               format index 2n or 2n+1)\n"
    "  code         the four-character code that labels the stream in a container,\n"
    "               e.g. JQ03 in the fmt chunk of a .qar file\n"
    "  VariantCode  the number of the parameter set, in hexadecimal: a leading 1 marks\n"
    "               second-generation mono, 3 stereo, none first-generation mono, then\n"
    "               the rate in kHz and the bit rate per channel (34448: stereo, 44 kHz,\n"
    "               48 kbit/s per channel)\n"
    "  short        a name for people: q-, s for stereo, rate and bit rate per channel\n"
    "'qar encode --variant' takes the index, the code or the VariantCode.\n"
    "\n"
    "The name column ends in 'core' for the base set, entries 1 to 4 (one mono variant\n"
    "for each rate from 11.025 to 44.1 kHz, at its lowest bit rate), and 'plus' for the\n"
    "others. The label only groups the catalogue: it changes nothing in the coding.\n"
    "docs/variants.md has a chooser: which variant suits what.\n",
};

// Goes through the catalogue twice, first to build the table and then to warn about inconsistent
// entries, so the warnings follow the complete listing.
int RunList(const ParsedArgs& args)
{
    const bool verbose = args.verbose();
    // The order of these headings is repeated in the alignment string and in each row, so a column
    // added or moved here must change in all three.
    std::vector<std::string> headings = {"index", "code", "VariantCode", "ch",    "rate/Hz", "kbit/s",
                                         "samples", "bits", "frame/ms",   "short", "name"};
    if (verbose) headings.push_back("long name");
    // One letter per fixed heading, eleven in all: l for code, short and name, r for the columns
    // that hold numbers.
    TextTable table(headings, "rlrrrrrrrll");
    bool anyInconsistent = false;
    for (const Variant& v : Catalogue()) {
        // An entry whose sampling rate is 0 shows "-" for the frame duration, which has no value
        // without a rate.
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
        // Appended last, under the same condition as its heading, so rows and headings keep equal
        // lengths.
        if (verbose) row.push_back(v.longName);
        table.addRow(row);
        // Remembers a single bad entry without cutting the listing short.
        anyInconsistent = anyInconsistent || !v.inconsistency.empty();
    }
    // The text goes out as it is, so a percent sign in a name could not act as a format.
    std::fputs(table.render().c_str(), stdout);
    for (const Variant& v : Catalogue()) {
        if (!v.inconsistency.empty()) Warn("catalogue entry " + std::to_string(v.index) + ": " + v.inconsistency);
    }
    // One inconsistent entry is enough for the codec failure status, which lets a script use the
    // command as a check of the catalogue.
    return anyInconsistent ? kExitCodec : kExitOk;
}

}  // namespace qarcli
