// The folders' rule: the decoder never reaches into encoder/, and the fixed
// data of tables/ reaches into no code but the headers that declare its types.
// Followed through every quoted include, so that a header on the way counts.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kRoot = QAR_TEST_SOURCE_DIR "/..";

// The quoted includes of a file of the tree ("dir/name.h"); empty if unreadable.
std::vector<std::string> QuotedIncludes(const std::string &file) {
    std::vector<std::string> out;
    std::ifstream in(kRoot + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("#include \"");
        if (at == std::string::npos || line.find_first_not_of(" \t") != at) continue;
        const size_t start = at + 10, end = line.find('"', start);
        if (end != std::string::npos) out.push_back(line.substr(start, end - start));
    }
    return out;
}

// Every file of the tree that `file` includes, directly or through others.
std::set<std::string> Reached(const std::string &file) {
    std::set<std::string> seen;
    std::vector<std::string> pending{file};
    while (!pending.empty()) {
        const std::string next = pending.back();
        pending.pop_back();
        for (const std::string &included : QuotedIncludes(next))
            if (seen.insert(included).second) pending.push_back(included);
    }
    return seen;
}

TEST(SourceLayout, TheDecoderAndTheTablesReachNoEncoderCode) {
    struct Case {
        const char *file;
        const char *forbiddenFolder;
    };
    const Case cases[] = {
        {"decoder/decoder_state.h", "encoder/"},   {"decoder/decoder_stages.h", "encoder/"},
        {"decoder/decoder_state.cpp", "encoder/"}, {"decoder/envelope.cpp", "encoder/"},
        {"decoder/concealment.cpp", "encoder/"},   {"decoder/frame_synthesis.cpp", "encoder/"},
        {"decoder/inverse_transform.cpp", "encoder/"}, {"decoder/band_levels.cpp", "encoder/"},
        {"decoder/gains.cpp", "encoder/"},         {"tables/codebook_sets.cpp", "encoder/"},
        {"tables/codebook_sets.cpp", "decoder/"},  {"dsp/working_codebooks.cpp", "encoder/"},
        {"dsp/lsf_reconstruction.cpp", "encoder/"},
    };
    for (const Case &c : cases) {
        ASSERT_FALSE(QuotedIncludes(c.file).empty()) << c.file << " not found under " << kRoot;
        for (const std::string &reached : Reached(c.file))
            EXPECT_NE(reached.rfind(c.forbiddenFolder, 0), 0u) << c.file << " reaches " << reached;
    }
}

}  // namespace
