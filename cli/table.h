// Plain-text tables with columns sized to their contents.
#pragma once

#include <string>
#include <vector>

namespace qarcli {

class TextTable {
public:
    // Alignment per column: 'l' left, 'r' right.
    TextTable(std::vector<std::string> headings, std::string alignment);
    void addRow(std::vector<std::string> cells);
    std::string render() const;

private:
    std::vector<std::vector<std::string>> rows_;
    std::string alignment_;
};

}  // namespace qarcli
