// copy_descriptor: a node's descriptor copied into parts it already has, or into those a
// destroyed node left behind, is the same message as the source, byte for byte.
#include <gtest/gtest.h>

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>
#include <string>
#include <vector>

#include "quelt/core/node.hpp"

namespace {

using model_metadata::ElementOptionsMessage;
using Make = std::function<ElementOptionsMessage()>;

// `normalization` alone decides whether the submessage exists; without it `norm` and `overflow`
// are ignored. The data type 2, order 1, device 1 and color format 3 are fixed here and repeated
// in the set_meta_tensor_descriptor calls below, so a change here must be made there too.
ElementOptionsMessage tensor(std::vector<int> sizes, bool normalization, int norm = 0, bool overflow = false) {
    ElementOptionsMessage message;
    auto* meta = message.mutable_meta_tensor();
    meta->set_data_type(basic_types::DataTypeMessage(2));
    meta->set_order(basic_types::OrderMessage(1));
    meta->set_color_format(basic_types::ColorFormatMessage(3));
    meta->set_device(basic_types::Device(1));
    if (normalization) {
        // mutable_normalization() makes the submessage present even when both values written are
        // zero, so `tensor({2, 2}, true, 0, false)` still has a normalization and differs from
        // `tensor({2, 2}, false)`.
        meta->mutable_normalization()->set_norm(basic_types::NormalizationEnumMessage(norm));
        meta->mutable_normalization()->set_allow_overflow(overflow);
    }
    for (const int size : sizes) meta->add_sizes()->set_size(size);
    return message;
}

// The same with an unknown field in the meta tensor's first dimension, as a graph from a newer
// writer can carry.
ElementOptionsMessage with_unknown_dimension_field() {
    // At least one size is needed here, since the field is attached to dimension 0.
    ElementOptionsMessage message = tensor({1, 3}, true, 2);
    auto* dimension = message.mutable_meta_tensor()->mutable_sizes(0);
    // An unknown field has no generated setter, so it is added through reflection: field number 9
    // with the varint value 77. Protobuf writes unknown fields out again when serializing, which
    // is how a copy that loses them shows up in the byte comparison.
    dimension->GetReflection()->MutableUnknownFields(dimension)->AddVarint(9, 77);
    return message;
}

ElementOptionsMessage with_unknown_meta_field() {
    ElementOptionsMessage message = tensor({4, 4, 4, 4, 4}, true, 1, true);
    auto* meta = message.mutable_meta_tensor();
    // Here the extra field sits on the meta tensor itself, not on one of its dimensions, so a copy
    // that handles unknown fields at only one of the two levels fails for one of the two helpers.
    meta->GetReflection()->MutableUnknownFields(meta)->AddVarint(12, 5);
    return message;
}

ElementOptionsMessage integer_entry() {
    ElementOptionsMessage message;
    message.set_integer_entry(7);
    return message;
}

ElementOptionsMessage text_entry() {
    ElementOptionsMessage message;
    message.set_text("a text");
    return message;
}

// Checks three ways. The serialized bytes show a leftover size or a lost unknown field, the
// differencer gives a field-level verdict with both messages printed on failure, and the last
// check looks at presence.
void expect_same(const ElementOptionsMessage& copy, const ElementOptionsMessage& source) {
    EXPECT_EQ(copy.SerializeAsString(), source.SerializeAsString());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(copy, source))
        << copy.DebugString() << " vs " << source.DebugString();
    // Getters read the same for an absent normalization and for one of zeros, so presence is
    // compared on its own. For a message without a meta tensor both sides are false.
    EXPECT_EQ(copy.has_meta_tensor() && copy.meta_tensor().has_normalization(),
              source.has_meta_tensor() && source.meta_tensor().has_normalization());
}

struct Source {
    const char* name;
    // A function and not a finished message, so that each pairing starts from a newly built
    // message that no earlier pairing has changed.
    Make make;
};

const std::vector<Source>& sources() {
    static const std::vector<Source> all{
        {"four sizes, normalization",
         [] {
             return tensor({1, 3, 8, 8}, true, 3, true);
         }},
        {"no sizes, no normalization", [] { return tensor({}, false); }},
        {"normalization of zeros",
         [] {
             return tensor({2, 2}, true, 0, false);
         }},
        {"one size", [] { return tensor({5}, false); }},
        {"unknown field in a dimension", with_unknown_dimension_field},
        {"unknown field in the meta tensor", with_unknown_meta_field},
        {"integer entry", integer_entry},
        {"nothing set", [] { return ElementOptionsMessage(); }},
    };
    return all;
}

struct Target {
    const char* name;
    Make make;
};

// What a copy has to overwrite: six sizes must shrink, one size must grow, and a normalization, a
// text or an unknown field must go when the source has none.
const std::vector<Target>& targets() {
    static const std::vector<Target> all{
        {"empty", [] { return ElementOptionsMessage(); }},
        {"more sizes and a normalization",
         [] {
             return tensor({9, 9, 9, 9, 9, 9}, true, 4, true);
         }},
        {"fewer sizes, no normalization", [] { return tensor({6}, false); }},
        {"a text", text_entry},
        {"unknown field in the meta tensor", with_unknown_meta_field},
        {"unknown field in a dimension", with_unknown_dimension_field},
    };
    return all;
}

// Runs the 8 sources over the 6 targets, 48 pairs, each named in the trace. For instance "one
// size" over "more sizes and a normalization" must end with a single size of 5, no normalization
// and none of the six nines.
TEST(CopyDescriptor, EverySourceOverEveryTargetGivesTheSource) {
    for (const Source& source : sources()) {
        for (const Target& target : targets()) {
            SCOPED_TRACE(std::string(source.name) + " over " + target.name);
            const ElementOptionsMessage from = source.make();
            ElementOptionsMessage to = target.make();
            quelt::copy_descriptor(to, from);
            expect_same(to, from);
            // Once more over its own earlier copy, as a node's rule may inherit twice.
            quelt::copy_descriptor(to, from);
            expect_same(to, from);
        }
    }
}

// Nodes destroyed on the thread leave their descriptors behind; copies into empty descriptors
// take them, whatever they held, and come out equal to their sources.
TEST(CopyDescriptor, CopiesIntoDescriptorsOfDestroyedNodes) {
    for (const Target& left : targets()) {
        for (const Source& source : sources()) {
            SCOPED_TRACE(std::string(source.name) + " after a node with " + left.name);
            {
                // The inner scope matters: the vector must be destroyed before the copies below
                // are made, otherwise no descriptor has been left behind yet. There are as many
                // nodes as copies.
                std::vector<quelt::BaseNodeOp> destroyed(3);
                for (quelt::BaseNodeOp& node : destroyed) node.descriptor = left.make();
            }
            const ElementOptionsMessage from = source.make();
            // All three copies stay alive together, so a later one cannot be served by parts that
            // an earlier one gave back.
            std::vector<ElementOptionsMessage> copies(3);
            for (ElementOptionsMessage& copy : copies) {
                quelt::copy_descriptor(copy, from);
                expect_same(copy, from);
            }
        }
    }
}

// A meta tensor set field by field equals the one built as a new message, over whatever the
// descriptor held and in descriptors that destroyed nodes left behind.
TEST(SetMetaTensorDescriptor, GivesTheMessageBuiltAfresh) {
    // The lengths lie on both sides of the targets' own: seven is more than the six sizes of the
    // largest target, and the empty list must remove every size already there.
    const std::vector<std::vector<std::int64_t>> size_cases{{1, 3, 8, 8}, {}, {5}, {2, 2, 2, 2, 2, 2, 2}};
    const auto set = [](ElementOptionsMessage& to, const std::vector<std::int64_t>& sizes) {
        quelt::set_meta_tensor_descriptor(to, sizes, basic_types::OrderMessage(1), basic_types::Device(1),
                                          basic_types::DataTypeMessage(2), basic_types::ColorFormatMessage(3),
                                          basic_types::NormalizationEnumMessage(4));
    };
    for (const std::vector<std::int64_t>& sizes : size_cases) {
        // The setter is given no overflow value, and the expected message has it false. Over the
        // target whose normalization allows overflow, the old true must therefore be reset and not
        // merely left alone. Narrowing to int loses nothing, as these sizes are small.
        const ElementOptionsMessage expected = tensor(std::vector<int>(sizes.begin(), sizes.end()), true, 4, false);
        for (const Target& target : targets()) {
            SCOPED_TRACE(std::to_string(sizes.size()) + " sizes over " + target.name);
            ElementOptionsMessage to = target.make();
            set(to, sizes);
            expect_same(to, expected);
            {
                // Once more the nodes must be gone before `fresh` is filled, so that the setter
                // meets what they left behind and not only a target it was handed.
                std::vector<quelt::BaseNodeOp> destroyed(2);
                for (quelt::BaseNodeOp& node : destroyed) node.descriptor = target.make();
            }
            ElementOptionsMessage fresh;
            set(fresh, sizes);
            expect_same(fresh, expected);
        }
    }
}

// The size 2147483648 is one above the largest signed 32-bit value. It comes second, after a 1
// that fits, so a setter that wrote sizes while still checking them would leave a changed message
// and fail the final comparison.
TEST(SetMetaTensorDescriptor, RefusesASizeOutside32BitsAndLeavesTheDescriptor) {
    ElementOptionsMessage message = tensor({1, 2, 3}, true, 2);
    const std::string before = message.SerializeAsString();
    try {
        quelt::set_meta_tensor_descriptor(message, {1, std::int64_t{1} << 31}, basic_types::OrderMessage(1),
                                          basic_types::Device(1), basic_types::DataTypeMessage(2),
                                          basic_types::ColorFormatMessage(3), basic_types::NormalizationEnumMessage(4));
        // Reached only if the call returns. By default FAIL() records a failure and returns from
        // the test without throwing, so the handler below does not see it.
        FAIL() << "no refusal";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "tensor size 2147483648 does not fit a tensor descriptor");
    }
    EXPECT_EQ(message.SerializeAsString(), before);
}

// Source and target are one object here, so a copy that cleared its target before reading the
// source would lose the contents.
TEST(CopyDescriptor, CopyOntoItselfChangesNothing) {
    ElementOptionsMessage message = tensor({1, 2, 3}, true, 2);
    const std::string before = message.SerializeAsString();
    quelt::copy_descriptor(message, message);
    EXPECT_EQ(message.SerializeAsString(), before);
}

}  // namespace
