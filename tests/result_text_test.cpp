// CodecResultText: a text of its own for every result code the library returns,
// one generic text for any other value.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "qar/qar.h"

namespace {

const ResultCode kLibraryCodes[] = {QAR_OK,
                                    QAR_ERROR_OPEN_FAILED,
                                    QAR_ERROR_BAD_MAGIC,
                                    QAR_ERROR_NOT_ENCODER,
                                    QAR_ERROR_NOT_DECODER,
                                    QAR_ERROR_NULL_HANDLE,
                                    QAR_EXTENSION_ANSWER,
                                    QAR_ERROR_BAD_STREAM,
                                    QAR_ERROR_BAD_PROFILE,
                                    QAR_ERROR_AREA_TOO_SMALL};

// Neighbours of the real codes and the ends of the range: a lookup by range or
// an off-by-one would give one of them a real code's text.
const ResultCode kUnknownCodes[] = {1, 2, 5999, 6001, 6099, 6101, 6111, 6116, 6171, 6176, 6181, 6189, 6191, 9627, 9629, 65535};

TEST(ResultText, EveryLibraryCodeHasATextOfItsOwn) {
    const std::string generic = CodecResultText(kUnknownCodes[0]);
    std::set<std::string> seen;
    for (ResultCode code : kLibraryCodes) {
        SCOPED_TRACE(code);
        const char *text = CodecResultText(code);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 4u);
        EXPECT_NE(text, generic);
        EXPECT_TRUE(seen.insert(text).second) << "shared text: " << text;
    }
}

TEST(ResultText, UnknownCodesShareOneGenericText) {
    const std::string generic = CodecResultText(kUnknownCodes[0]);
    EXPECT_FALSE(generic.empty());
    for (ResultCode code : kUnknownCodes) {
        const char *text = CodecResultText(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_EQ(text, generic) << code;
    }
}

}  // namespace
