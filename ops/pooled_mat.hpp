// Matrices whose pixels lie in blocks of the block pool (core/block_pool.hpp).
#pragma once

#include <opencv2/core.hpp>

namespace quelt {

// A deep copy of `mat` in a block of the pool, copied in parts on the part threads; the block goes
// back to the pool when the last matrix that shares it is gone. A large copy of a matrix of the
// size of the last one so reuses the pages that one had, where a fresh allocation would take
// fresh pages (whose first touch costs several times the copy).
cv::Mat pooled_copy(const cv::Mat& mat);

}  // namespace quelt
