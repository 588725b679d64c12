// CodecGetFormatInfo and the four-character-code calls.
#include <cstddef>
#include <cstring>

#include "api/variant_catalogue.h"
#include "qar/qar.h"

// The structure crosses the library boundary as raw memory, so callers depend on these offsets.
// Inserting, widening or reordering a field so that a checked offset shifts stops the build here.
static_assert(sizeof(FormatDescription) == 444, "FormatDescription is 444 bytes");
static_assert(offsetof(FormatDescription, classCode) == 36, "layout");
static_assert(offsetof(FormatDescription, bitRate) == 56, "layout");
static_assert(offsetof(FormatDescription, longName) == 76, "layout");
static_assert(offsetof(FormatDescription, two332) == 332, "layout");
static_assert(offsetof(FormatDescription, hostValue1) == 340, "layout");
static_assert(offsetof(FormatDescription, hostWord) == 352, "layout");
static_assert(offsetof(FormatDescription, mediumName) == 354, "layout");
static_assert(offsetof(FormatDescription, shortName) == 418, "layout");
static_assert(offsetof(FormatDescription, formatTag) == 428, "layout");
static_assert(offsetof(FormatDescription, zero432) == 432, "layout");
static_assert(offsetof(FormatDescription, unity436) == 436, "layout");
// The size depends on the pointer width because the structure holds pointers.
static_assert(sizeof(StreamBuffer) == (sizeof(void *) == 8 ? 40 : 24), "StreamBuffer in natural alignment");

namespace {
// The fixed texts the names are built from (lengths 8, 10, 2, 1, 1, 4, 11, 9, 5, 5, 12).
const char kF1[] = "qar v1: ";
const char kF2[] = "qar codec ";
const char kF3[] = "q-";
const char kF4[] = "s";
const char kF5[] = " ";
const char kF6[] = " -- ";
const char kF7[] = " (stereo), ";
const char kF8[] = " (mono), ";
const char kF9[] = " core";
const char kF10[] = " plus";
const char kF11[] = "fixed frames";
const char kLibraryText[] = "qar codec 1.0";  // 13 characters and the terminator
// sizeof includes the terminator, so each number is one more than the length listed above: the
// first text has 8 characters and a size of 9.
static_assert(sizeof kF1 == 9 && sizeof kF2 == 11 && sizeof kF3 == 3 && sizeof kF4 == 2 && sizeof kF5 == 2 &&
                  sizeof kF6 == 5 && sizeof kF7 == 12 && sizeof kF8 == 10 && sizeof kF9 == 6 &&
                  sizeof kF10 == 6 && sizeof kF11 == 13 && sizeof kLibraryText == 14,
              "fixed text lengths");

// Needs a field that already holds a terminated string. Text that does not fit is cut so that the
// terminator still has room: with capacity 10, 7 characters used and 5 to add, only 10 - 1 - 7 = 2
// are copied.
void Append(char *field, std::size_t capacity, const char *text) {
    std::size_t used = std::strlen(field);
    std::size_t add = std::strlen(text);
    if (used + add >= capacity) add = capacity - 1 - used;
    std::memcpy(field + used, text, add);
    field[used + add] = '\0';
}

// The entry must lie within the catalogue, as the descriptor is used without a null test; the
// calls generated below pass 0 to 15. Either output may be null.
ResultCode WriteFourCc(uint32_t entry, uint32_t *fourCcOut, uint16_t *formatTagOut) {
    const VariantDescriptor *d = CatalogueEntry(entry);
    // The first character goes into the lowest byte, so the text QARz becomes 0x7A524151. The
    // uint8_t casts keep a negative char from spreading its sign into the higher bytes.
    if (fourCcOut)
        *fourCcOut = uint32_t(uint8_t(d->fourCc[0])) | uint32_t(uint8_t(d->fourCc[1])) << 8 |
                     uint32_t(uint8_t(d->fourCc[2])) << 16 | uint32_t(uint8_t(d->fourCc[3])) << 24;
    if (formatTagOut) *formatTagOut = QAR_WAVE_FORMAT_TAG;
    return QAR_OK;
}
}  // namespace

extern "C" {

QAR_API ResultCode QAR_CALL CodecGetFormatInfo(uint16_t formatIndex, FormatDescription *description) {
    if (!description) return QAR_ERROR_OPEN_FAILED;
    // Cleared before the catalogue lookup, so an index beyond the catalogue leaves an all-zero
    // description. The clearing also provides the empty strings that Append starts from.
    std::memset(description, 0, sizeof *description);
    const uint32_t entry = formatIndex / 2u;
    const VariantDescriptor *d = CatalogueEntry(entry);
    if (!d) return QAR_ERROR_OPEN_FAILED;
    FormatDescription &f = *description;
    Append(f.longName, sizeof f.longName, kF1);
    Append(f.mediumName, sizeof f.mediumName, kF2);
    Append(f.shortName, sizeof f.shortName, kF3);
    if (d->isStereo) Append(f.shortName, sizeof f.shortName, kF4);
    Append(f.shortName, sizeof f.shortName, d->shortName);
    // The short name must be complete by now, because both other names copy it. A stereo
    // descriptor named X1 gives q-sX1, and the long name reads "qar v1: q-sX1" at this point.
    Append(f.longName, sizeof f.longName, f.shortName);
    Append(f.mediumName, sizeof f.mediumName, f.shortName);
    f.hostWord = d->hostWord;
    f.hostValue1 = d->hostValue1;
    f.hostValue2 = d->hostValue2;
    f.fourCc = uint32_t(uint8_t(d->fourCc[0])) | uint32_t(uint8_t(d->fourCc[1])) << 8 |
               uint32_t(uint8_t(d->fourCc[2])) << 16 | uint32_t(uint8_t(d->fourCc[3])) << 24;
    // Continues the long name. With the suffix Y, the stereo example ends as "qar v1: q-sX1 Y --
    // X1 (stereo), fixed frames".
    Append(f.longName, sizeof f.longName, kF5);
    Append(f.longName, sizeof f.longName, d->nameSuffix);
    Append(f.longName, sizeof f.longName, kF6);
    Append(f.longName, sizeof f.longName, d->shortName);
    Append(f.longName, sizeof f.longName, d->isStereo ? kF7 : kF8);
    // Entries 1 to 4 get the first ending; entry 0 and those from 5 up get the second.
    Append(f.mediumName, sizeof f.mediumName, (entry >= 1 && entry <= 4) ? kF9 : kF10);
    Append(f.longName, sizeof f.longName, kF11);
    f.two332 = 2;
    f.zero336 = 0;
    f.formatTag = QAR_WAVE_FORMAT_TAG;
    f.zero432 = 0;
    f.unity436 = 1.0f;
    f.unity440 = 1.0f;
    // The callback runs between two groups of assignments: it can replace what was set above,
    // while the fields assigned below win over whatever it wrote to them. Moving a line across
    // this call can therefore change the result.
    d->describe(&f);
    f.recordTag = 4;
    std::memcpy(f.libraryText, kLibraryText, sizeof kLibraryText);
    f.bitsPerSample = 16;
    // Uses the flag as a number, so it must be exactly 0 or 1 to give one or two channels.
    f.channelCount = static_cast<uint16_t>(d->isStereo + 1);
    f.one = 1;
    f.two = 2;
    f.zero74 = 0;
    return QAR_OK;
}

// Defines one exported function per code, such as CodecFourCcQARz for entry 0. The value returned
// comes from the catalogue entry, not from the name, so the numbers below must follow the
// catalogue order.
#define QAR_FOURCC_CALL(name, entry)                                                            \
    QAR_API ResultCode QAR_CALL CodecFourCc##name(uint32_t *fourCcOut, uint16_t *formatTagOut) { \
        return WriteFourCc(entry, fourCcOut, formatTagOut);                                       \
    }
QAR_FOURCC_CALL(QARz, 0)
QAR_FOURCC_CALL(QARy, 1)
QAR_FOURCC_CALL(QARx, 2)
QAR_FOURCC_CALL(QARw, 3)
QAR_FOURCC_CALL(QARv, 4)
QAR_FOURCC_CALL(QARu, 5)
QAR_FOURCC_CALL(QARt, 6)
QAR_FOURCC_CALL(QARs, 7)
QAR_FOURCC_CALL(QARr, 8)
QAR_FOURCC_CALL(QARq, 9)
QAR_FOURCC_CALL(QARk, 10)
QAR_FOURCC_CALL(QARj, 11)
QAR_FOURCC_CALL(QARi, 12)
QAR_FOURCC_CALL(QARL, 13)
QAR_FOURCC_CALL(JQ03, 14)
QAR_FOURCC_CALL(JQ04, 15)
#undef QAR_FOURCC_CALL

}  // extern "C"
