/*
 * Checks one golden case in both directions, from message to bytes and from bytes to message,
 * comparing the bytes as hex text so that a mismatch can be read.
 */
#include "tests/schema/golden_bytes.hpp"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/schema/schema_test_support.hpp"

namespace quelt::schema_test {

void PrintTo(const Golden& golden, std::ostream* os) { *os << golden.name; }

void ExpectGoldenBytes(const Golden& golden) {
    const auto built = golden.make();
    const std::string expected = Bytes(golden.hex);
    std::string written;
    ASSERT_TRUE(built->SerializeToString(&written));
    EXPECT_EQ(Hex(written), Hex(expected));
    EXPECT_EQ(built->ByteSizeLong(), expected.size());

    // The concrete type is known only at run time, so New() supplies an empty message of the same
    // type.
    std::unique_ptr<google::protobuf::Message> parsed(built->New());
    ASSERT_TRUE(parsed->ParseFromString(expected));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*built, *parsed)) << parsed->DebugString();
    EXPECT_EQ(Hex(parsed->SerializeAsString()), Hex(expected));
}

}  // namespace quelt::schema_test
