// Golden wire bytes: a message built in code against bytes worked out by hand from the wire
// format. Shared by the schema tests so that each states only its cases.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <ostream>
#include <utility>

namespace quelt::schema_test {

struct Golden {
    const char* name;
    std::function<std::unique_ptr<google::protobuf::Message>()> make;
    const char* hex;  // as Bytes() reads it
};

void PrintTo(const Golden& golden, std::ostream* os);

// A maker for Golden::make: a default message of type T, then `fill`.
template <typename T>
std::function<std::unique_ptr<google::protobuf::Message>()> Make(std::function<void(T&)> fill) {
    return [fill] {
        auto message = std::make_unique<T>();
        fill(*message);
        return std::unique_ptr<google::protobuf::Message>(std::move(message));
    };
}

// The built message serialises to exactly the golden bytes; the golden bytes parse into a
// message equal to it that serialises to the same bytes again.
void ExpectGoldenBytes(const Golden& golden);

}  // namespace quelt::schema_test
