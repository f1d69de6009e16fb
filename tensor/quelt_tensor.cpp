// The tensor value: construction, labels, element-type and device mappings, and the tensor
// made from caller memory.
#include "tensor/quelt_tensor.hpp"

#include "tensor/tensor_internal.hpp"
#include "tensor/process_allocator.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/Parallel.h>
#include <c10/core/CPUAllocator.h>
#include <ATen/ops/add.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_strided.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/nan_to_num.h>
#include <ATen/Dispatch.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/block_pool.hpp"
#include "core/parts.hpp"

#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"

namespace quelt {
namespace ml_core {

std::vector<std::int64_t> get_sizes(const at::Tensor& tensor) {
    const auto sizes = tensor.sizes();
    return std::vector<std::int64_t>(sizes.begin(), sizes.end());
}

// clone() keeps the strides of a permuted view; a copy must be laid out in the order its
// labels state, so the contiguous format is asked for.
at::Tensor clone_tensor(const at::Tensor& tensor) { return tensor.clone(at::MemoryFormat::Contiguous); }

DataTypeEnum get_data_type(const at::Tensor& tensor) { return from_torch_dtype(tensor.scalar_type()); }

DeviceEnum get_device(const at::Tensor& tensor) { return to_device_enum(tensor.device()); }

// libtorch 1.13 has no unsigned 16-bit type: SHORT maps to its signed 16-bit Short.
c10::ScalarType to_torch_dtype(DataTypeEnum type) {
    switch (type) {
        case DataTypeEnum::INT_32: return at::kInt;
        case DataTypeEnum::FLOAT_32: return at::kFloat;
        case DataTypeEnum::QUELT_BYTE: return at::kByte;
        case DataTypeEnum::QUELT_BOOL: return at::kBool;
        case DataTypeEnum::SHORT: return at::kShort;
        case DataTypeEnum::INT_64: return at::kLong;
        case DataTypeEnum::FLOAT_64: return at::kDouble;
        case DataTypeEnum::COMPLEX_64: return at::kComplexFloat;
        default: break;
    }
    raise_logged("target type not implemented");
}

DataTypeEnum from_torch_dtype(c10::ScalarType type) {
    switch (type) {
        case at::kInt: return DataTypeEnum::INT_32;
        case at::kFloat: return DataTypeEnum::FLOAT_32;
        case at::kByte: return DataTypeEnum::QUELT_BYTE;
        case at::kBool: return DataTypeEnum::QUELT_BOOL;
        case at::kHalf: return DataTypeEnum::FLOAT_16;
        case at::kShort: return DataTypeEnum::SHORT;
        case at::kLong: return DataTypeEnum::INT_64;
        case at::kDouble: return DataTypeEnum::FLOAT_64;
        case at::kComplexFloat: return DataTypeEnum::COMPLEX_64;
        default: break;
    }
    Logging::logger.log(Logging::kError, "{}", static_cast<int>(type));
    raise_logged("scalar type not known");
}

c10::Device cpu_device(DeviceEnum) { return c10::Device(c10::DeviceType::CPU); }

DeviceEnum to_device_enum(const c10::Device&) { return DeviceEnum::CPU; }

QueltTensor::QueltTensor(at::Tensor t, OrderEnum o, ColorFormatEnum c, ValueRangeEnum r) {
    assign(std::move(t), o, c, r);
}

void QueltTensor::assign(at::Tensor t, OrderEnum o, ColorFormatEnum c, ValueRangeEnum r) {
    tensor = std::move(t);
    order = o;
    color_format = c;
    value_range = r;
    if (order == OrderEnum::UNKNOWN_ORDER) return;
    if (expected_dims(order) != tensor.dim())
        raise_logged("sizes {} don't match order {}", int_list_text(get_sizes(tensor)), enum_name(order));
}

QueltTensor QueltTensor::with(at::Tensor t) const {
    QueltTensor result;
    result.tensor = std::move(t);
    result.order = order;
    result.color_format = color_format;
    result.value_range = value_range;
    return result;
}

QueltTensor QueltTensor::select(std::int32_t index) const {
    QueltTensor result = with(tensor.select(0, static_cast<std::int64_t>(index)));
    result.order = *reduce_order(order);
    return result;
}

QueltTensor QueltTensor::operator+(const QueltTensor& other) const { return with(at::add(tensor, other.tensor)); }

std::int64_t QueltTensor::get_height() const { return get_height_from_sizes(get_sizes(tensor), order); }

std::int64_t QueltTensor::get_width() const { return get_width_from_sizes(get_sizes(tensor), order); }

std::int64_t QueltTensor::get_n_channels() const {
    int dim;
    switch (order) {
        case OrderEnum::BCHW: dim = 1; break;
        case OrderEnum::CHW: dim = 0; break;
        case OrderEnum::HWC: dim = 2; break;
        case OrderEnum::BHWC: dim = 3; break;
        case OrderEnum::C: dim = 0; break;
        case OrderEnum::BC: dim = 1; break;
        case OrderEnum::BHW: return 1;
        case OrderEnum::BWHC: dim = 3; break;
        default:
            raise_logged<std::invalid_argument>("order not implemented in get nchannels: order {} ({}), sizes {}",
                                                enum_name(order), static_cast<std::int32_t>(order),
                                                int_list_text(get_sizes(tensor)));
    }
    return tensor.size(dim);
}

// A converted tensor takes its block from the pool (dense_copy_as), with the values libtorch's
// conversion gives: the conversion of a large image would otherwise take fresh pages each time.
QueltTensor QueltTensor::to_type(DataTypeEnum type) const {
    const c10::ScalarType target = to_torch_dtype(type);
    QueltTensor result = with(tensor.scalar_type() == target ? tensor : dense_copy_as(tensor, target));
    Logging::logger.log(Logging::kDebug, "tensor now has format {}", enum_name(type));
    return result;
}

QueltTensor QueltTensor::to_device(DeviceEnum device) const {
    QueltTensor result = with(tensor.to(cpu_device(device), /*non_blocking=*/false, /*copy=*/false));
    Logging::logger.log(Logging::kDebug, "tensor is now on {}", enum_name(device));
    return result;
}

QueltTensor tensor_from_memory(const void* data, std::vector<std::int64_t> sizes, OrderEnum order, DeviceEnum device,
                               DataTypeEnum type, ColorFormatEnum color_format, ValueRangeEnum value_range) {
    const auto options = at::TensorOptions().dtype(to_torch_dtype(type)).device(cpu_device(device));
    Logging::logger.log(Logging::kDebug, "load from memory adress {} with sizes {} and type {} on device {}", data,
                        int_list_text(sizes), enum_name(type), enum_name(device));
    check_sizes(sizes);
    // A dense copy of the caller's bytes, in parts of a megabyte on the engine's threads.
    at::Tensor copy = empty_output(sizes, options);
    const auto* from = static_cast<const char*>(data);
    auto* to = static_cast<char*>(copy.data_ptr());
    const std::int64_t bytes = static_cast<std::int64_t>(copy.nbytes());
    parallel_parts(0, bytes, std::int64_t{1} << 20, [&](std::int64_t begin, std::int64_t end) {
        std::memcpy(to + begin, from + begin, static_cast<std::size_t>(end - begin));
    });
    QueltTensor result;
    result.assign(std::move(copy), order, color_format, value_range);
    return result;
}

namespace {

// The deleter of memory wrapped by tensor_over_memory: drops the keeper. Its address marks such
// memory (reads_borrowed_memory).
void release_keeper(void* keeper) { delete static_cast<std::shared_ptr<const void>*>(keeper); }

}  // namespace

QueltTensor tensor_over_memory(const void* data, std::vector<std::int64_t> sizes, OrderEnum order, DeviceEnum device,
                               DataTypeEnum type, ColorFormatEnum color_format, ValueRangeEnum value_range,
                               std::shared_ptr<const void> keeper) {
    const auto options = at::TensorOptions().dtype(to_torch_dtype(type)).device(cpu_device(device));
    check_sizes(sizes);
    std::int64_t bytes = static_cast<std::int64_t>(options.dtype().itemsize());
    for (const std::int64_t size : sizes)
        if (__builtin_mul_overflow(bytes, size, &bytes)) raise_logged("memory size overflows 64 bits");
    if (data == nullptr && bytes > 0) raise_logged("cannot read raw memory at a null address");
    auto held = std::make_unique<std::shared_ptr<const void>>(std::move(keeper));
    // Only read: every kernel writes its result into new memory.
    c10::DataPtr memory(const_cast<void*>(data), held.get(), &release_keeper, options.device());
    held.release();
    c10::Storage storage(c10::Storage::use_byte_size_t(), bytes, std::move(memory), nullptr, false);
    at::Tensor view = at::empty({0}, options);
    view.set_(storage, 0, sizes);
    QueltTensor result;
    result.assign(std::move(view), order, color_format, value_range);
    return result;
}

bool reads_borrowed_memory(const at::Tensor& t) {
    return t.defined() && t.has_storage() && t.storage().data_ptr().get_deleter() == &release_keeper;
}

at::Tensor to_type_saturated_by_steps(const at::Tensor& t, c10::ScalarType type, bool round) {
    if (t.scalar_type() == type) return t;
    if (!at::isIntegralType(type, /*includeBool=*/false) || !at::isFloatingType(t.scalar_type())) return t.to(type);
    double lo = 0, hi = 0;
    AT_DISPATCH_INTEGRAL_TYPES(type, "to_type_saturated", [&] {
        lo = static_cast<double>(std::numeric_limits<scalar_t>::lowest());
        hi = static_cast<double>(std::numeric_limits<scalar_t>::max());
    });
    // Bounds of 32- and 64-bit integers are not exact in single precision.
    at::Tensor v = type == at::kInt || type == at::kLong ? t.to(at::kDouble) : t;
    v = at::nan_to_num(v, 0.0);
    if (round) v = v.round();
    return v.clamp(lo, hi).to(type);
}

namespace {

// Float to an 8- or 16-bit integer type in one pass over dense memory (the steps above take
// four passes and three temporary tensors): NaN to 0, rounded to nearest even when asked,
// clamped to the type's limits (exact in single precision), truncated.
//
// The limits are whole numbers, so clamping before rounding gives what rounding before clamping
// gives. A clamped value lies within +-2^15: adding and taking away 1.5 * 2^23 leaves it rounded
// to a whole number the way the current rounding mode rounds (to nearest, ties to even, by
// default), which is what nearbyint does, without a library call per element.
template <typename T>
void saturate_floats(const float* from, T* to, std::int64_t count, bool round) {
    constexpr float lo = static_cast<float>(std::numeric_limits<T>::lowest());
    constexpr float hi = static_cast<float>(std::numeric_limits<T>::max());
    constexpr float shift = 12582912.0f;  // 1.5 * 2^23
    parallel_parts(0, count, 1 << 16, [&](std::int64_t begin, std::int64_t end) {
        if (round) {
            for (std::int64_t i = begin; i < end; ++i) {
                const float v = from[i];
                const float clamped = std::min(std::max(v == v ? v : 0.0f, lo), hi);
                to[i] = static_cast<T>((clamped + shift) - shift);
            }
        } else {
            for (std::int64_t i = begin; i < end; ++i) {
                const float v = from[i];
                to[i] = static_cast<T>(std::min(std::max(v == v ? v : 0.0f, lo), hi));
            }
        }
    });
}

}  // namespace

at::Tensor to_type_saturated(const at::Tensor& t, c10::ScalarType type, bool round) {
    const bool small_integer = type == at::kByte || type == at::kChar || type == at::kShort;
    if (t.scalar_type() != at::kFloat || !small_integer || !t.device().is_cpu() || !t.is_non_overlapping_and_dense())
        return to_type_saturated_by_steps(t, type, round);
    // Same sizes and strides as the input, so both are read and written in storage order.
    at::Tensor out = empty_output(t.sizes(), t.options().dtype(type), t.strides());
    const float* from = t.data_ptr<float>();
    const std::int64_t count = t.numel();
    if (type == at::kByte)
        saturate_floats(from, out.data_ptr<std::uint8_t>(), count, round);
    else if (type == at::kChar)
        saturate_floats(from, out.data_ptr<std::int8_t>(), count, round);
    else
        saturate_floats(from, out.data_ptr<std::int16_t>(), count, round);
    return out;
}

namespace {

// libtorch's CPU allocator with the blocks of kPooledOutputBytes and more from the block pool.
// The pool's blocks are recognised by address when freed, so that the raw deleter serves both
// kinds.
class PooledAllocator final : public c10::Allocator {
public:
    explicit PooledAllocator(c10::Allocator* plain) : plain_(plain) {}

    c10::DataPtr allocate(std::size_t bytes) const override {
        if (bytes < kPooledOutputBytes) return plain_->allocate(bytes);
        void* block = allocate_block(bytes);
        return {block, block, &release, c10::Device(c10::DeviceType::CPU)};
    }
    c10::DeleterFnPtr raw_deleter() const override { return &release; }

    static PooledAllocator* instance;

private:
    static void release(void* block) {
        if (!release_pooled_block(block)) instance->plain_->raw_deleter()(block);
    }

    c10::Allocator* plain_;
};

PooledAllocator* PooledAllocator::instance = nullptr;

}  // namespace

void pool_large_libtorch_blocks() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never destroyed: tensors may be freed during static destruction.
        PooledAllocator::instance = new PooledAllocator(c10::GetDefaultCPUAllocator());
        c10::SetCPUAllocator(PooledAllocator::instance, std::numeric_limits<std::uint8_t>::max());
    });
}

at::Tensor empty_output(at::IntArrayRef sizes, const at::TensorOptions& options, at::IntArrayRef strides) {
    if (!strides.empty() && strides.size() != sizes.size()) return at::empty_strided(sizes, strides, options);
    std::size_t bytes = options.dtype().itemsize();
    for (const std::int64_t size : sizes) {
        if (size < 0 || (size > 0 && bytes > std::numeric_limits<std::size_t>::max() / static_cast<std::size_t>(size)))
            return at::empty(sizes, options);  // the library refuses it with its own message
        bytes *= static_cast<std::size_t>(size);
    }
    if (bytes < kPooledOutputBytes || options.device().type() != c10::DeviceType::CPU)
        return strides.empty() ? at::empty(sizes, options) : at::empty_strided(sizes, strides, options);
    void* block = allocate_block(bytes);
    const auto give_back = [](void* data) { release_block(data); };
    if (strides.empty()) return at::from_blob(block, sizes, give_back, options);
    return at::from_blob(block, sizes, strides, give_back, options);
}

void parallel_parts(std::int64_t begin, std::int64_t end, std::int64_t grain,
                    const std::function<void(std::int64_t, std::int64_t)>& fn) {
    const std::int64_t n = end - begin;
    if (n <= 0) return;
    const std::int64_t threads = std::max(1, at::get_num_threads());
    // A few parts per thread, so that the free threads share out the work of a slow one.
    const std::int64_t step = std::max<std::int64_t>(grain, 1);
    const std::int64_t parts = std::min((n + step - 1) / step, threads * 4);
    if (threads == 1 || parts <= 1) {
        fn(begin, end);
        return;
    }
    run_parts(
        static_cast<std::size_t>(parts),
        [&](std::size_t p) {
            const auto i = static_cast<std::int64_t>(p);
            fn(begin + n * i / parts, begin + n * (i + 1) / parts);
        },
        static_cast<std::size_t>(threads));
}

at::Tensor dense_copy_as(const at::Tensor& t, c10::ScalarType type) {
    if (!t.device().is_cpu() || !t.is_non_overlapping_and_dense()) return t.to(type);
    at::Tensor out = empty_output(t.sizes(), t.options().dtype(type), t.strides());
    if (t.scalar_type() == at::kByte && type == at::kFloat) {
        // Same strides on both sides: the elements lie in the same order in both blocks.
        const std::uint8_t* from = t.data_ptr<std::uint8_t>();
        float* to = out.data_ptr<float>();
        parallel_parts(0, t.numel(), std::int64_t{1} << 18, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) to[i] = from[i];
        });
        return out;
    }
    out.copy_(t);
    return out;
}

void check_sizes(const std::vector<std::int64_t>& sizes) {
    for (std::int64_t s : sizes)
        if (s < 0) raise_logged("size cannot be negative");
}

}  // namespace ml_core
}  // namespace quelt
