/*
 * Picks the long, medium and short band tables for one sample rate and generation by scanning a
 * static table of cells. All three lookups must succeed before anything is written, so a failed
 * call leaves the caller's record as it was.
 */
#include "api/variant_catalogue.h"
#include "tables/band_tables.h"

namespace {
const BandTableCell *FindCell(int32_t rateKhz, int32_t generation, BandKind kind, int32_t length) {
    for (int i = 0; i < bandTableCellCount; ++i) {
        const BandTableCell &cell = bandTableCells[i];
        if (cell.sampleRateKhz != rateKhz || cell.kind != kind || cell.blockLength != length) continue;
        // A cell with generation -1 fits whatever generation is asked for. The first match in
        // table order wins, so a cell for one generation must come before a -1 cell with the same
        // rate, kind and length.
        if (cell.generation == -1 || cell.generation == generation) return &cell;
    }
    return nullptr;
}
}  // namespace

int SelectBandTables(int32_t sampleRateKhz, int32_t generation, int32_t longLength, int32_t mediumLength,
                     int32_t shortLength, BandTableChoice *out) {
    const BandTableCell *longCell = FindCell(sampleRateKhz, generation, BandKind::long_, longLength);
    const BandTableCell *mediumCell = FindCell(sampleRateKhz, generation, BandKind::medium, mediumLength);
    const BandTableCell *shortCell = FindCell(sampleRateKhz, generation, BandKind::short_, shortLength);
    if (!longCell || !mediumCell || !shortCell) return 1;
    out->longEdges = longCell->edges;
    out->mediumEdges = mediumCell->edges;
    out->shortEdges = shortCell->edges;
    out->longBandCount = longCell->bandCount;
    out->mediumBandCount = mediumCell->bandCount;
    out->shortBandCount = shortCell->bandCount;
    return 0;
}
