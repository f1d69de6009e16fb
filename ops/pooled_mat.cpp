#include "ops/pooled_mat.hpp"

#include "core/block_pool.hpp"
#include "core/parts.hpp"

namespace quelt {

namespace {

// OpenCV's standard allocator with the pool's blocks in place of its own. It is set only on the
// matrices pooled_copy creates, which OpenCV lays out densely and never hands memory of its own.
class PooledMatAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, std::size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        CV_Assert(data == nullptr);
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) step[i] = total;
            total *= static_cast<std::size_t>(sizes[i]);
        }
        auto* const u = new cv::UMatData(this);
        try {
            u->data = u->origdata = ml_core::allocate_block(total);
        } catch (...) {
            delete u;
            throw;
        }
        u->size = total;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override {
        if (u == nullptr) return;
        ml_core::release_block(u->origdata);
        delete u;
    }
};

cv::MatAllocator* pooled_mat_allocator() {
    // Never destroyed: matrices may be freed during static destruction.
    static cv::MatAllocator* const allocator = new PooledMatAllocator();
    return allocator;
}

}  // namespace

cv::Mat pooled_copy(const cv::Mat& mat) {
    if (mat.empty()) return mat.clone();
    cv::Mat copy;
    copy.allocator = pooled_mat_allocator();
    copy.create(mat.dims, mat.size.p, mat.type());
    if (mat.isContinuous())
        ml_core::copy_in_parts(copy.data, mat.data, mat.total() * mat.elemSize());
    else
        mat.copyTo(copy);
    return copy;
}

}  // namespace quelt
