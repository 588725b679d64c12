/*
 * Collects rows of text and lays them out in two passes: render() first finds the widest cell of
 * each column, then pads each cell to that width. The headings are simply row 0, so they count
 * towards the widths.
 */
#include "table.h"

#include <algorithm>
#include <sstream>

namespace qarcli {

TextTable::TextTable(std::vector<std::string> headings, std::string alignment) : alignment_(std::move(alignment))
{
    rows_.push_back(std::move(headings));
}

void TextTable::addRow(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

std::string TextTable::render() const
{
    std::vector<size_t> widths;
    for (const auto& row : rows_) {
        // Rows may differ in length; the longest sets the column count.
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::ostringstream out;
    for (const auto& row : rows_) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            // Columns beyond the alignment string are left-aligned.
            bool right = c < alignment_.size() && alignment_[c] == 'r';
            std::string pad(widths[c] - row[c].size(), ' ');
            if (c) line += "  ";
            // A left-aligned last cell gets no padding, which avoids trailing spaces.
            line += right ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "");
        }
        out << line << "\n";
    }
    return out.str();
}

}  // namespace qarcli
