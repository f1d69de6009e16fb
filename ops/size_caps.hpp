// Caps on sizes that graphs give the operations, checked before anything is allocated.
#pragma once

namespace quelt {

// The most entries per axis of a 3-D lookup table (LutCubeOp, SaveLUTCubeOp): 256^3 entries of
// three floats are 192 MiB, above any table in use (17, 33 and 65 are the usual sizes).
constexpr int kMaxLutCubeSize = 256;

}  // namespace quelt
