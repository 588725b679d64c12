// Standard input for libsndfile when it is a pipe. libsndfile reads WAV and AU from a pipe as
// the data arrive, but FLAC and most other formats only from a file it can seek in. So the
// first bytes are looked at: a pipe-readable format is relayed as it comes (live capture
// keeps streaming), anything else is first copied to an unnamed temporary file.
#pragma once

#include <string>

namespace qarcli {

// A descriptor to hand to sf_open_fd (the caller owns it); `head` gets the first bytes of
// the input, up to 256. Throws a file error naming standard input.
int StandardInputForSndfile(std::string& head);

// Whether a WAV header in `head` gives its data size as one of the values writers that
// cannot seek leave there (0, 0x7FFFF000, all ones): its length is then unknown.
bool HasStreamedWavSize(const std::string& head);

// Whether bytes from a file's start look like a qar file (RIFF/WAVE with format tag 117).
bool LooksLikeQar(const std::string& head);

}  // namespace qarcli
