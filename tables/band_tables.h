// Band end tables, one per (rate class, generation, block kind, block length).
#ifndef QAR_TABLES_BAND_TABLES_H
#define QAR_TABLES_BAND_TABLES_H

#include <cstdint>

enum class BandKind : uint8_t { long_, medium, short_ };

struct BandTableCell {
    int32_t sampleRateKhz;
    int32_t generation;  // -1: serves both generations
    BandKind kind;
    int32_t blockLength;
    int32_t bandCount;
    const uint16_t *edges;
};

extern const BandTableCell bandTableCells[];
extern const int bandTableCellCount;

#endif
