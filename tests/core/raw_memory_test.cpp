// Raw memory blocks: 64-bit sizes, borrowing/owning/copying, content hash, devices, similarity.
#include "quelt/core/error.hpp"
#include "quelt/core/raw_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/core/raw_memory_impl.hpp"
#include "refusal.hpp"
#include "tests/log_level.hpp"

namespace {

using namespace quelt::ml_core;
using quelt::RawMemoryMetadata;
using quelt::RawMemoryObject;
using quelt_test::expect_refusal;
using Sizes = std::vector<std::int64_t>;

// Checks raw memory blocks from the outside in: first the byte count computed from sizes and
// element type, then the metadata that carries it, then the objects that borrow or own the bytes.
// Most object tests build their input through block(), which passes the properties one by one, or
// through float_metadata(), which goes to the constructor taking ready metadata; the two
// constructors treat a hash differently, so the choice matters. Failures go through
// expect_refusal, which is given the exception type and text and returns lines that several tests
// compare as well. Huge sizes are only ever computed or borrowed, so the tests need no matching
// amount of memory.
constexpr std::int64_t k2p31 = 2147483648LL;
// Two of these multiplied give 2^64, which is 0 in wrapped 64-bit arithmetic, so the refusal cases
// can tell a checked product from a wrapped one.
constexpr std::int64_t k2p32 = 4294967296LL;

// An order with as many dimensions as there are sizes.
OrderEnum order_for(const Sizes& sizes) {
    // The order has to fit the count of sizes because RawMemoryObject refuses a mismatch.
    switch (sizes.size()) {
        case 1: return OrderEnum::W;
        case 2: return OrderEnum::HW;
        case 3: return OrderEnum::CHW;
        case 5: return OrderEnum::BTCHW;
        // Four sizes land here, but so does any count not listed, such as none or six; an object
        // built from those would be refused, since BCHW needs exactly four.
        default: return OrderEnum::BCHW;
    }
}

// The default hash is the all-zero one. An object built from this metadata keeps it as given and
// does not compute one from the bytes.
RawMemoryMetadata float_metadata(Sizes sizes, QueltHash hash = QueltHash(), DeviceEnum device = DeviceEnum::CPU) {
    // Taken before the return statement because sizes is moved there, and the order in which call
    // arguments are evaluated is not fixed: inside the call, order_for could see an already
    // emptied vector.
    const OrderEnum order = order_for(sizes);
    return RawMemoryMetadata(order, DataTypeEnum::FLOAT_32, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE,
                             std::move(sizes), hash, device);
}

// A block described by its properties; the hash is computed from the bytes unless given.
template <typename T>
RawMemoryObject block(std::vector<T>& data, DataTypeEnum type, bool copy, std::optional<QueltHash> hash = std::nullopt,
                      DeviceEnum device = DeviceEnum::CPU, ValueRangeEnum range = ValueRangeEnum::ZERO_TO_ONE) {
    // The one size is the element count of the vector, while the byte count comes from `type`, so
    // T must be at least as wide as that type or reads would pass the end of the vector. With
    // `copy` false the result points into `data`, which must then outlive it.
    return RawMemoryObject(data.data(), type, ColorFormatEnum::ARBITRARY_CHANNELS,
                           {static_cast<std::int64_t>(data.size())}, OrderEnum::W, range, device, hash, copy);
}

// Each case is computed twice, by the static function and through a metadata object, so the two
// cannot drift apart. No block is allocated, which allows sizes up to 2^63 - 1 bytes.
TEST(RawMemorySize, ExactIn64Bits) {
    struct Case {
        const char* what;
        Sizes sizes;
        DataTypeEnum type;
        std::int64_t bytes;
    };
    // The cases sit on both sides of the 32-bit limits. With no sizes the product is 1, so a
    // FLOAT_32 takes 4 bytes. 3 * 2^15 * 2^15 * 2 is 3 * 2^31. 2^29 + 1 floats give 2^31 + 4
    // bytes, where the element count still fits 32 bits and only the multiplication by 4 leaves
    // them.
    const Case cases[] = {
        {"no sizes: one element", {}, DataTypeEnum::FLOAT_32, 4},
        {"2 x 3 of INT_64", {2, 3}, DataTypeEnum::INT_64, 48},
        {"image of bytes", {480, 640, 3}, DataTypeEnum::QUELT_BYTE, 921600},
        {"an empty dimension", {4, 0, 7}, DataTypeEnum::FLOAT_64, 0},
        {"just below 2^31", {k2p31 - 1}, DataTypeEnum::QUELT_BYTE, k2p31 - 1},
        {"exactly 2^31", {1, 3, 1 << 15, 1 << 15, 2}, DataTypeEnum::QUELT_BOOL, 3 * k2p31},
        {"just above 2^31 by the element size", {(k2p31 / 4) + 1}, DataTypeEnum::FLOAT_32, k2p31 + 4},
        {"just below 2^32", {65535, 65537}, DataTypeEnum::QUELT_BYTE, k2p32 - 1},
        {"just above 2^32", {65536, 65537}, DataTypeEnum::QUELT_BYTE, k2p32 + 65536},
        {"element count beyond 32 bits", {k2p32 + 1}, DataTypeEnum::SHORT, 2 * (k2p32 + 1)},
        {"largest count of bytes",
         {std::numeric_limits<std::int64_t>::max()},
         DataTypeEnum::QUELT_BYTE,
         std::numeric_limits<std::int64_t>::max()},
        {"2^62 bytes as doubles", {1LL << 59}, DataTypeEnum::FLOAT_64, 1LL << 62},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RawMemoryMetadata::calc_memory_size(c.sizes, c.type), c.bytes);
        // The cases have from zero to five sizes, so the order is the one without a fixed number
        // of dimensions.
        RawMemoryMetadata metadata(OrderEnum::UNKNOWN_ORDER, c.type, ColorFormatEnum::RGB, ValueRangeEnum::ZERO_TO_ONE,
                                   c.sizes, QueltHash(), DeviceEnum::CPU);
        EXPECT_EQ(metadata.get_memory_size(), c.bytes);
    }
}

// A size that cannot be represented must end in an exception, because a wrapped result would look
// like a valid small block.
TEST(RawMemorySize, RefusedInsteadOfWrapped) {
    const std::string overflow = "memory size overflows 64 bits";
    struct Case {
        const char* what;
        Sizes sizes;
        DataTypeEnum type;
        std::string text;
    };
    // 2^61 floats are 2^63 bytes, one more than the largest signed 64-bit value. Three times 2^32
    // multiplies to 2^96, which wraps to 0. COMPLEX_64 has no element size, yet the overflow is
    // what gets reported, so the element count must be formed first. For {3, -2} the text names
    // the offending size -2, not the product -6.
    const Case cases[] = {
        {"element count 2^64", {k2p32, k2p32}, DataTypeEnum::QUELT_BYTE, overflow},
        {"element size pushes past 2^63 - 1", {1LL << 61}, DataTypeEnum::FLOAT_32, overflow},
        {"2^63 exactly", {1LL << 60}, DataTypeEnum::INT_64, overflow},
        {"product wraps to a small number in 64 bits", {k2p32, k2p32, k2p32}, DataTypeEnum::QUELT_BYTE, overflow},
        {"count formed before the element size is asked", {k2p32, k2p32}, DataTypeEnum::COMPLEX_64, overflow},
        {"negative size", {3, -2}, DataTypeEnum::FLOAT_32, "negative memory size -2"},
        {"-1 (unknown extent)", {-1}, DataTypeEnum::QUELT_BYTE, "negative memory size -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // std::exception covers both kinds of refusal in the table; the calls after the loop pin
        // the exact types, overflow_error for too large and invalid_argument for negative.
        const auto lines =
            expect_refusal<std::exception>([&] { RawMemoryMetadata::calc_memory_size(c.sizes, c.type); }, c.text);
        EXPECT_EQ(lines, std::vector<std::string>{c.text});
    }
    expect_refusal<std::overflow_error>(
        [] {
            RawMemoryMetadata::calc_memory_size({k2p32, k2p32}, DataTypeEnum::INT_32);
        },
        overflow);
    expect_refusal<std::invalid_argument>([] { RawMemoryMetadata::calc_memory_size({-5}, DataTypeEnum::INT_32); },
                                          "negative memory size -5");
    // Types without a size fail as element_size does.
    expect_refusal<QueltError>(
        [] {
            RawMemoryMetadata::calc_memory_size({2, 3}, DataTypeEnum::COMPLEX_64);
        },
        "block size error");
    // Without sizes there is still one element to measure, so a type that has no size fails here
    // too.
    expect_refusal<QueltError>([] { RawMemoryMetadata::calc_memory_size({}, DataTypeEnum::FLOAT_32_16); },
                               "cannot determine size");
}

TEST(RawMemorySize, LargeBorrowedBlockIsDescribedNotAllocated) {
    // A borrowed block is never read by the metadata constructor: its size is only computed.
    static unsigned char one_byte = 0;
    // The hash is given and the copy flag is false; either hashing or copying would read more than
    // 4 GiB starting at a one-byte variable.
    const RawMemoryObject big(
        &one_byte,
        RawMemoryMetadata(OrderEnum::HW, DataTypeEnum::FLOAT_32, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE,
                          {65536, 16385}, QueltHash(1, 2, 3, 4), DeviceEnum::CPU),
        false);
    // The LL suffix keeps the expected value in 64 bits: 65536 * 16385 still fits an int, but
    // times 4 it is 2^32 + 2^18.
    EXPECT_EQ(big.get_memory_size(), 65536LL * 16385 * 4);
    EXPECT_GT(big.get_memory_size(), k2p32);
    EXPECT_EQ(big.get_data_ptr(), &one_byte);
}

TEST(RawMemoryMetadata, ValueSemantics) {
    RawMemoryMetadata metadata(OrderEnum::BHWC, DataTypeEnum::QUELT_BYTE, ColorFormatEnum::BGR,
                               ValueRangeEnum::ZERO_TO_255, {1, 2, 3, 3}, QueltHash(5), DeviceEnum::MPS);
    EXPECT_EQ(metadata.get_order(), OrderEnum::BHWC);
    EXPECT_EQ(metadata.get_type(), DataTypeEnum::QUELT_BYTE);
    EXPECT_EQ(metadata.get_color_format(), ColorFormatEnum::BGR);
    EXPECT_EQ(metadata.get_value_range(), ValueRangeEnum::ZERO_TO_255);
    EXPECT_EQ(metadata.get_memory_sizes(), (Sizes{1, 2, 3, 3}));
    EXPECT_EQ(metadata.get_hash(), QueltHash(5));
    EXPECT_EQ(metadata.get_device(), DeviceEnum::MPS);

    // The setters on the copy must not reach the original, neither its vector of sizes nor its
    // hash.
    RawMemoryMetadata copy = metadata;
    copy.set_memory_sizes({7});
    copy.set_hash(QueltHash(6));
    EXPECT_EQ(metadata.get_memory_sizes(), (Sizes{1, 2, 3, 3}));
    EXPECT_EQ(metadata.get_hash(), QueltHash(5));

    // Only the target is checked after the move; nothing is promised here about what the source
    // holds.
    RawMemoryMetadata moved = std::move(metadata);
    EXPECT_EQ(moved.get_memory_sizes(), (Sizes{1, 2, 3, 3}));
    EXPECT_EQ(moved.get_hash(), QueltHash(5));

    // Default metadata pairs the five-dimensional order BTCHW with no sizes at all, so its sizes
    // must be set before it can describe a block in that order.
    const RawMemoryMetadata empty;
    EXPECT_TRUE(empty.get_memory_sizes().empty());
    EXPECT_EQ(empty.get_hash(), QueltHash());
    EXPECT_EQ(empty.get_order(), OrderEnum::BTCHW);
    EXPECT_EQ(empty.get_type(), DataTypeEnum::INT_32);
    EXPECT_EQ(empty.get_device(), DeviceEnum::CPU);
}

TEST(RawMemoryObject, BorrowingLeavesTheCallersMemoryAlone) {
    std::vector<float> data = {1.0f, 2.0f, 3.0f};
    {
        // Both borrowers die at the end of this inner scope, before the vector is compared. If
        // either freed the address, it would free memory the vector still owns.
        const RawMemoryObject borrowed = block(data, DataTypeEnum::FLOAT_32, false);
        EXPECT_EQ(borrowed.get_data_ptr(), data.data());
        EXPECT_FALSE(borrowed.has_ownership());
        const RawMemoryObject copy = borrowed;  // a copy of a borrower borrows the same address
        EXPECT_EQ(copy.get_data_ptr(), data.data());
        EXPECT_FALSE(copy.has_ownership());
        EXPECT_EQ(copy.get_hash(), borrowed.get_hash());
    }
    EXPECT_EQ(data, (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(RawMemoryObject, OwnedCopyIsIndependentOfItsSource) {
    // Held by a pointer so that the source can be destroyed in the middle of the test while the
    // copy lives on.
    auto source = std::make_unique<std::vector<std::int32_t>>(std::vector<std::int32_t>{1, -1, 1000000});
    RawMemoryObject owned = block(*source, DataTypeEnum::INT_32, true);
    EXPECT_TRUE(owned.has_ownership());
    EXPECT_NE(owned.get_data_ptr(), source->data());
    // 12 bytes are three INT_32 elements.
    EXPECT_EQ(std::memcmp(owned.get_data_ptr(), source->data(), 12), 0);

    // Changing, then freeing the source does not reach the copy.
    (*source)[0] = 77;
    source.reset();
    std::int32_t values[3];
    std::memcpy(values, owned.get_data_ptr(), sizeof values);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[1], -1);
    EXPECT_EQ(values[2], 1000000);

    // A copy of an owner owns another copy with equal bytes and hash.
    const RawMemoryObject second = owned;
    EXPECT_TRUE(second.has_ownership());
    EXPECT_NE(second.get_data_ptr(), owned.get_data_ptr());
    EXPECT_EQ(std::memcmp(second.get_data_ptr(), owned.get_data_ptr(), 12), 0);
    EXPECT_EQ(second.get_hash(), owned.get_hash());
    EXPECT_EQ(second.get_meta_data(), owned.get_meta_data());

    // Assignment replaces the block; self-assignment changes nothing.
    std::vector<std::int32_t> other_data = {5};
    // The target starts as a borrower of one element, so the assignment has to change its
    // ownership, its sizes and its address together.
    RawMemoryObject target = block(other_data, DataTypeEnum::INT_32, false);
    target = owned;
    EXPECT_TRUE(target.has_ownership());
    EXPECT_NE(target.get_data_ptr(), owned.get_data_ptr());
    EXPECT_EQ(target.get_memory_sizes(), (Sizes{3}));
    void* before = target.get_data_ptr();
    // The reference names the same object, which makes the next line a self-assignment. Releasing
    // the old block before copying would destroy the only source, so the address must stay as it
    // was.
    const RawMemoryObject& alias = target;
    target = alias;
    EXPECT_EQ(target.get_data_ptr(), before);
}

// Blocks from empty to large (copied in parts on several threads into 2 MiB-aligned memory),
// with odd sizes: every copy holds exactly the source's bytes.
TEST(RawMemoryObject, CopiesOfEverySizeHoldTheSourceBytes) {
    // 64 * 840 * 625 + 3 bytes are copied in parts on four or more threads: every part count from
    // 4 to 8 divides the rest evenly into whole 64-byte lines, and the 3 bytes fall past them.
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{4099}, (std::size_t{4} << 20) + 7,
                                    (std::size_t{41} << 20) + 3, std::size_t{64} * 840 * 625 + 3}) {
        SCOPED_TRACE(bytes);
        std::vector<std::uint8_t> source(bytes);
        // The cast keeps bits 13 to 20 of the product, so neighbouring bytes differ: the first
        // three are 0, 187 and 119. Bytes that land one place off are therefore noticed, which a
        // constant fill would not show.
        for (std::size_t i = 0; i < bytes; ++i) source[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
        // The all-zero hash counts as given, so no hash is computed over these large blocks.
        const RawMemoryObject owned = block(source, DataTypeEnum::QUELT_BYTE, true, QueltHash());
        // An owned copy has an address even when it holds zero bytes.
        ASSERT_NE(owned.get_data_ptr(), nullptr);
        EXPECT_NE(owned.get_data_ptr(), static_cast<void*>(source.data()));
        // std::equal rather than memcmp: the empty source's data() is null, which memcmp may not see.
        const auto holds_source = [&](const RawMemoryObject& copy) {
            return std::equal(source.begin(), source.end(), static_cast<const std::uint8_t*>(copy.get_data_ptr()));
        };
        EXPECT_TRUE(holds_source(owned));
        const RawMemoryObject second = owned;
        EXPECT_TRUE(holds_source(second));
    }
}

TEST(RawMemoryObject, MoveTakesTheBlockOver) {
    std::vector<double> data = {0.5, 0.25};
    RawMemoryObject owned = block(data, DataTypeEnum::FLOAT_64, true);
    // A move hands over the block itself, so the address must survive it; a hidden copy would show
    // up as a different one.
    void* address = owned.get_data_ptr();
    RawMemoryObject moved = std::move(owned);
    EXPECT_EQ(moved.get_data_ptr(), address);
    // A null impl marks the moved-from state. Reading the address and copying the object are both
    // refused in that state with the same text, instead of following the null pointer.
    EXPECT_EQ(owned.get_impl(), nullptr);
    expect_refusal<std::logic_error>([&] { owned.get_data_ptr(); }, "raw memory object was moved from");
    expect_refusal<std::logic_error>([&] { RawMemoryObject copy = owned; }, "raw memory object was moved from");
    owned = std::move(moved);  // assigning to a moved-from object is valid
    EXPECT_EQ(owned.get_data_ptr(), address);
}

// Calls through block() without a hash reach the constructor that computes one from the bytes; the
// last two checks build from metadata, where nothing is computed.
TEST(RawMemoryObject, ContentHash) {
    // Fixed values: the hash of known bytes must not change between runs or builds.
    std::vector<unsigned char> abc = {'a', 'b', 'c'};
    EXPECT_EQ(block(abc, DataTypeEnum::QUELT_BYTE, false).get_hash(), QueltHash(96354, 218978, 343538, 777158));
    std::vector<float> floats = {1.0f, -2.5f, 0.5f, 3.25f};
    const QueltHash float_hash(4783881098149232782LL, -8748871504438515570LL, 6088456594341124110LL,
                               367249123315829614LL);
    EXPECT_EQ(block(floats, DataTypeEnum::FLOAT_32, false).get_hash(), float_hash);
    std::vector<std::int32_t> ints = {1, -1, 1000000};
    // This block is an owned copy while the two before it are borrowed.
    EXPECT_EQ(block(ints, DataTypeEnum::INT_32, true).get_hash(),
              QueltHash(25408448468704882LL, 2472158697454242994LL, -6737602234226945806LL, 8161417976640252046LL));

    // Equal bytes and metadata give equal hashes whatever the copy mode.
    std::vector<float> same = floats;
    EXPECT_EQ(block(same, DataTypeEnum::FLOAT_32, true).get_hash(), float_hash);

    // A given hash is kept even when it does not match the bytes.
    EXPECT_EQ(block(floats, DataTypeEnum::FLOAT_32, true, QueltHash(9)).get_hash(), QueltHash(9));

    // The metadata constructor never computes a hash: it keeps the given one, all-zero included.
    EXPECT_EQ(RawMemoryObject(floats.data(), float_metadata({4}), true).get_hash(), QueltHash());
    EXPECT_EQ(RawMemoryObject(floats.data(), float_metadata({4}, QueltHash(3)), false).get_hash(), QueltHash(3));
}

TEST(RawMemoryObject, MetadataConstructorLogsItsCopy) {
    // Both this level and the capture must be in place before the object is built, because the
    // line is logged inside its constructor.
    const quelt_test::LogLevel info;  // the lines read here are diagnostics
    quelt::Logging::CaptureLog capture;
    std::vector<float> data = {1.0f};
    const RawMemoryObject borrowed(data.data(), float_metadata({1}), false);
    // The object borrows, yet the line is expected: the constructor logs it with the copy flag
    // false as well.
    EXPECT_TRUE(capture.contains("mem copied", spdlog::level::info));
}

TEST(RawMemoryObject, Devices) {
    std::vector<float> data = {1.0f, 2.0f};
    const std::string cuda = "trying to use cuda memory in non-cuda build";
    // CUDA is refused even for a borrowed block with a given hash, where no byte would be read.
    // The metadata constructor below has to refuse it in the same way.
    EXPECT_EQ(expect_refusal<QueltError>(
                  [&] { block(data, DataTypeEnum::FLOAT_32, false, QueltHash(1), DeviceEnum::CUDA); }, cuda),
              std::vector<std::string>{cuda});
    EXPECT_EQ(
        expect_refusal<QueltError>(
            [&] { RawMemoryObject(data.data(), float_metadata({2}, QueltHash(), DeviceEnum::CUDA), false); }, cuda),
        std::vector<std::string>{cuda});

    // Memory of another device can be borrowed with a hash, but not copied or hashed here.
    const RawMemoryObject dml = block(data, DataTypeEnum::FLOAT_32, false, QueltHash(4), DeviceEnum::DML);
    EXPECT_EQ(dml.get_device(), DeviceEnum::DML);
    EXPECT_EQ(dml.get_data_ptr(), data.data());
    const RawMemoryObject dml_copy = dml;  // a borrower's copy borrows: nothing to copy
    EXPECT_EQ(dml_copy.get_data_ptr(), data.data());

    // std::bad_optional_access carries no text chosen by the caller, so the device appears only in
    // the returned line, by number: 3 for DML here and 2 for MPS below.
    EXPECT_EQ(expect_refusal<std::bad_optional_access>(
                  [&] { block(data, DataTypeEnum::FLOAT_32, true, QueltHash(4), DeviceEnum::DML); }, ""),
              std::vector<std::string>{"cannot copy from device 3"});
    EXPECT_EQ(expect_refusal<std::bad_optional_access>(
                  [&] { RawMemoryObject(data.data(), float_metadata({2}, QueltHash(), DeviceEnum::MPS), true); }, ""),
              std::vector<std::string>{"cannot copy from device 2"});
    // Leaving the hash out asks for one computed from the bytes, so even borrowing fails for
    // memory that is not on the CPU.
    const std::string no_hash = "cannot create hash from non-cpu memory";
    EXPECT_EQ(expect_refusal<QueltError>(
                  [&] { block(data, DataTypeEnum::FLOAT_32, false, std::nullopt, DeviceEnum::DML); }, no_hash),
              std::vector<std::string>{no_hash});
}

// A block is read in its order's dimensions: fewer or more sizes than the order has letters
// would be read past the sizes given, so both constructors refuse them. Orders without a fixed
// number of dimensions take any sizes.
TEST(RawMemoryObject, SizesMustGiveEveryDimensionOfTheOrder) {
    // 24 floats cover the largest sizes used below, 1 * 2 * 3 * 4 and 2 * 3 * 4.
    std::vector<float> data(24, 1.0f);
    // One case has too few sizes, one too many and one none. The text lists the sizes as they were
    // given.
    const struct {
        OrderEnum order;
        Sizes sizes;
        std::string text;
    } refused[] = {
        {OrderEnum::BCHW, {3, 4}, "raw memory in order BCHW needs 4 sizes, got [3, 4]"},
        {OrderEnum::HWC, {1, 2, 3, 4}, "raw memory in order HWC needs 3 sizes, got [1, 2, 3, 4]"},
        {OrderEnum::C, {}, "raw memory in order C needs 1 sizes, got []"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        expect_refusal<QueltError>(
            [&] {
                RawMemoryObject(data.data(), DataTypeEnum::FLOAT_32, ColorFormatEnum::R, c.sizes, c.order,
                                ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, QueltHash(1), true);
            },
            c.text);
        // The metadata accepts the mismatch without complaint; the refusal comes only when an
        // object is built from it.
        const RawMemoryMetadata meta(c.order, DataTypeEnum::FLOAT_32, ColorFormatEnum::R, ValueRangeEnum::ZERO_TO_ONE,
                                     c.sizes, QueltHash(1), DeviceEnum::CPU);
        expect_refusal<QueltError>([&] { RawMemoryObject(data.data(), meta, false); }, c.text);
    }
    // The same three sizes pass for both orders and count in full: 2 * 3 * 4 floats are 96 bytes.
    for (const OrderEnum order : {OrderEnum::UNKNOWN_ORDER, OrderEnum::NO_DIMS})
        EXPECT_EQ(RawMemoryObject(data.data(), DataTypeEnum::FLOAT_32, ColorFormatEnum::R, {2, 3, 4}, order,
                                  ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, QueltHash(1), false)
                      .get_memory_size(),
                  96);
}

// A null address is refused only when bytes would have to be read, either for a missing hash or
// for a copy. The first refusal borrows without a hash, the second copies.
TEST(RawMemoryObject, NullDataIsNeverRead) {
    expect_refusal<QueltError>(
        [] {
            RawMemoryObject(nullptr, DataTypeEnum::FLOAT_32, ColorFormatEnum::R, {2}, OrderEnum::W,
                            ValueRangeEnum::ZERO_TO_ONE, DeviceEnum::CPU, std::nullopt, false);
        },
        "cannot hash raw memory at a null address");
    expect_refusal<QueltError>([] { RawMemoryObject(nullptr, float_metadata({2}), true); },
                               "cannot copy raw memory from a null address");
    // Nothing to read: an empty block may come without an address.
    const RawMemoryObject empty(nullptr, float_metadata({0}), true);
    EXPECT_EQ(empty.get_memory_size(), 0);
    // With a hash in place and no copy wanted there is nothing to read, so a block of two floats
    // may be described without an address.
    const RawMemoryObject described(nullptr, float_metadata({2}, QueltHash(1)), false);
    EXPECT_EQ(described.get_data_ptr(), nullptr);
}

TEST(RawMemoryObject, Similarity) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::vector<float> left, right;
        ValueRangeEnum right_range;
        bool similar;
    };
    // Elements are compared as values, not as bytes: +0 and -0 differ in their sign bit but are
    // equal, while a NaN differs from itself even with identical bytes. Sizes and value range must
    // match too.
    const Case cases[] = {
        {"equal bytes", {1, 2, 3}, {1, 2, 3}, ValueRangeEnum::ZERO_TO_ONE, true},
        {"only the value range differs", {1, 2, 3}, {1, 2, 3}, ValueRangeEnum::ZERO_TO_255, false},
        {"first element differs", {0, 2, 3}, {1, 2, 3}, ValueRangeEnum::ZERO_TO_ONE, false},
        {"last element differs", {1, 2, 3}, {1, 2, 4}, ValueRangeEnum::ZERO_TO_ONE, false},
        {"sizes differ", {1, 2}, {1, 2, 3}, ValueRangeEnum::ZERO_TO_ONE, false},
        {"+0 equals -0", {0.0f}, {-0.0f}, ValueRangeEnum::ZERO_TO_ONE, true},
        {"NaN equals nothing", {nan}, {nan}, ValueRangeEnum::ZERO_TO_ONE, false},
    };
    // Taken by value because block() needs vectors it can change, and the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        // Different hashes and devices take no part.
        const RawMemoryObject left = block(c.left, DataTypeEnum::FLOAT_32, true, QueltHash(1));
        // The hash has to be given here, since none can be computed for MPS memory. The comparison
        // still reads the elements on both sides.
        const RawMemoryObject right =
            block(c.right, DataTypeEnum::FLOAT_32, false, QueltHash(2), DeviceEnum::MPS, c.right_range);
        EXPECT_EQ(left.is_similar(right), c.similar);
    }

    std::vector<std::int64_t> big = {1LL << 40, -3};
    std::vector<std::int64_t> big_other = {(1LL << 40) + 1, -3};  // differs above the low 32 bits only
    // The first elements are 2^40 and 2^40 + 1. Converted to float both would round to 2^40, so
    // INT_64 has to be compared as integers.
    EXPECT_FALSE(block(big, DataTypeEnum::INT_64, false).is_similar(block(big_other, DataTypeEnum::INT_64, false)));
    EXPECT_TRUE(block(big, DataTypeEnum::INT_64, false).is_similar(block(big, DataTypeEnum::INT_64, true)));
    std::vector<std::int16_t> shorts = {1, 2};
    EXPECT_TRUE(block(shorts, DataTypeEnum::SHORT, false).is_similar(block(shorts, DataTypeEnum::SHORT, true)));

    for (DataTypeEnum type : {DataTypeEnum::QUELT_BYTE, DataTypeEnum::QUELT_BOOL, DataTypeEnum::FLOAT_16}) {
        SCOPED_TRACE(std::string(enum_name(type)));
        // Two 16-bit values are 4 bytes, enough for two elements of any of the three types.
        std::vector<std::int16_t> data = {1, 2};
        const RawMemoryObject object = block(data, type, false, QueltHash());
        // The object is compared with itself, so a type without a comparison is refused before any
        // shortcut for identical objects could answer.
        expect_refusal<std::runtime_error>(
            [&] { object.is_similar(object); },
            "Unknown datatype! Raw memory of type " + std::string(enum_name(type)) + " cannot be compared.");
    }
    // Two default-made objects count as similar, although neither was given any data.
    EXPECT_TRUE(RawMemoryObject().is_similar(RawMemoryObject()));
}

TEST(RawMemoryObject, LogsNameTheBlockByAddress) {
    std::vector<float> data = {1.0f};
    // Borrowing makes the expected text known in advance: the block's address is the vector's own.
    // An owned copy would print a different one.
    const RawMemoryObject borrowed = block(data, DataTypeEnum::FLOAT_32, false);
    EXPECT_EQ(fmt::format("{}", *borrowed.get_impl()), fmt::format("{}", fmt::ptr(data.data())));
}

}  // namespace
