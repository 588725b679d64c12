// The described catalogue: 16 entries, formats 2n and 2n + 1 name entry n.
//
// hostWord is the packed frame in whole bytes, hostValue1 the average byte
// rate and hostValue2 the bits per frame: the three numbers a host needs to
// size its buffers. shortName is the rate class and the bit rate per channel
// in kbit/s; nameSuffix names the parameter generation.
#include "api/variant_catalogue.h"

#include <cstring>

namespace {

// Row n holds the numbers behind entry n, and Describe<n> copies them out, so the order must match
// that of the entries table below. Rows 8 to 15 repeat the sample rate and frame length of rows 0
// to 7 with twice the bits per frame. Frame bits follow from bit rate times samples per frame over
// sample rate, rounded down: 10000 * 512 / 11025 gives 464.
const CatalogueRow rows[QAR_CATALOGUE_SIZE] = {
    {8000, 8000, 512, 512, 0x08000001, 0x01000008},
    {11025, 10000, 512, 464, 0x08000002, 0x01000009},
    {16000, 16000, 1024, 1024, 0x08000003, 0x0100000A},
    {22050, 24031, 1024, 1116, 0x08000004, 0x0100000B},
    {44100, 32041, 2048, 1488, 0x02000005, 0x02000005},
    {44100, 40138, 2048, 1864, 0x02000006, 0x02000006},
    {44100, 48062, 2048, 2232, 0x02000007, 0x02000007},
    {8000, 6000, 512, 384, 0x02000008, 0x02000008},
    {8000, 16000, 512, 1024, 0x04000001, 0x04000001},
    {11025, 20000, 512, 928, 0x04000002, 0x04000002},
    {16000, 32000, 1024, 2048, 0x04000003, 0x04000003},
    {22050, 48062, 1024, 2232, 0x04000004, 0x04000004},
    {44100, 64083, 2048, 2976, 0x04000005, 0x04000005},
    {44100, 80276, 2048, 3728, 0x04000006, 0x04000006},
    {44100, 96124, 2048, 4464, 0x04000007, 0x04000007},
    {8000, 12000, 512, 768, 0x04000008, 0x04000008},
};

// The entry number is a template argument, so each instance is a plain function whose address the
// entries table can hold. Only the fields assigned here change; the others in the record keep what
// the caller put there.
template <int Entry>
void Describe(FormatDescription *d) {
    const CatalogueRow &row = rows[Entry];
    // Entries from 8 up are the stereo ones; their bitRate and bitsPerFrame cover both channels
    // together.
    const uint32_t channels = (Entry >= 8) ? 2 : 1;
    d->classCode = row.classCode;
    d->altClassCode = row.altClassCode;
    d->sampleRate = static_cast<uint16_t>(row.sampleRate);
    d->samplesPerFrame = row.samplesPerFrame;
    d->channelCount = static_cast<uint16_t>(channels);
    d->bitRate = row.bitRate;
    d->bitsPerFrame[0] = d->bitsPerFrame[1] = d->bitsPerFrame[2] = row.bitsPerFrame;
}

// Rounds up so that a partly filled last byte is counted: 1116 bits give 140 bytes.
#define QAR_BYTES(bits) static_cast<uint16_t>(((bits) + 7) / 8)
// Rounds to the nearest byte, halves upwards: 24031 bit/s gives 3004 bytes per second.
#define QAR_BYTE_RATE(rate) static_cast<uint32_t>(((rate) + 4) / 8)

// The bit counts and rates are written out again here, so a change to one must be made in the
// same-numbered row too. Position n has to carry Describe<n>.
const VariantDescriptor entries[QAR_CATALOGUE_SIZE] = {
    {0x8080, QAR_BYTES(512), QAR_BYTE_RATE(8000), 512, "0808", "g0", {'Q', 'A', 'R', 'z'}, 0, Describe<0>},
    {0x1110, QAR_BYTES(464), QAR_BYTE_RATE(10000), 464, "1110", "g0", {'Q', 'A', 'R', 'y'}, 0, Describe<1>},
    {0x1616, QAR_BYTES(1024), QAR_BYTE_RATE(16000), 1024, "1616", "g0", {'Q', 'A', 'R', 'x'}, 0, Describe<2>},
    {0x2224, QAR_BYTES(1116), QAR_BYTE_RATE(24031), 1116, "2224", "g0", {'Q', 'A', 'R', 'w'}, 0, Describe<3>},
    {0x14432, QAR_BYTES(1488), QAR_BYTE_RATE(32041), 1488, "4432", "g1", {'Q', 'A', 'R', 'v'}, 0, Describe<4>},
    {0x14440, QAR_BYTES(1864), QAR_BYTE_RATE(40138), 1864, "4440", "g1", {'Q', 'A', 'R', 'u'}, 0, Describe<5>},
    {0x14448, QAR_BYTES(2232), QAR_BYTE_RATE(48062), 2232, "4448", "g1", {'Q', 'A', 'R', 't'}, 0, Describe<6>},
    {0x18060, QAR_BYTES(384), QAR_BYTE_RATE(6000), 384, "0806", "g1", {'Q', 'A', 'R', 's'}, 0, Describe<7>},
    {0x38080, QAR_BYTES(1024), QAR_BYTE_RATE(16000), 1024, "0808", "g1", {'Q', 'A', 'R', 'r'}, 1, Describe<8>},
    {0x31110, QAR_BYTES(928), QAR_BYTE_RATE(20000), 928, "1110", "g1", {'Q', 'A', 'R', 'q'}, 1, Describe<9>},
    {0x31616, QAR_BYTES(2048), QAR_BYTE_RATE(32000), 2048, "1616", "g1", {'Q', 'A', 'R', 'k'}, 1, Describe<10>},
    {0x32224, QAR_BYTES(2232), QAR_BYTE_RATE(48062), 2232, "2224", "g1", {'Q', 'A', 'R', 'j'}, 1, Describe<11>},
    {0x34432, QAR_BYTES(2976), QAR_BYTE_RATE(64083), 2976, "4432", "g1", {'Q', 'A', 'R', 'i'}, 1, Describe<12>},
    {0x34440, QAR_BYTES(3728), QAR_BYTE_RATE(80276), 3728, "4440", "g1", {'Q', 'A', 'R', 'L'}, 1, Describe<13>},
    {0x34448, QAR_BYTES(4464), QAR_BYTE_RATE(96124), 4464, "4448", "g1", {'J', 'Q', '0', '3'}, 1, Describe<14>},
    {0x38060, QAR_BYTES(768), QAR_BYTE_RATE(12000), 768, "0806", "g1", {'J', 'Q', '0', '4'}, 1, Describe<15>},
};

}  // namespace

// Takes the entry number, not the format index, so a caller halves the index first: format 9 is
// entry 4. The result points into a constant table and must not be freed.
const VariantDescriptor *CatalogueEntry(uint32_t entry) {
    // The argument is unsigned, so this one comparison covers every bad value; 16 and above give
    // null.
    return entry < QAR_CATALOGUE_SIZE ? &entries[entry] : nullptr;
}

// Uses the same numbering and the same null result as CatalogueEntry, so one entry number fetches
// a matching pair.
const CatalogueRow *CatalogueRowOf(uint32_t entry) {
    return entry < QAR_CATALOGUE_SIZE ? &rows[entry] : nullptr;
}
