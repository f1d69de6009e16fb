// A job far longer than any fixed time limit of the exchange completes.
#include "tests/slim/slim_support.hpp"

namespace slim_test {
namespace {

TEST_F(Slim, ASixtyFiveSecondJobCompletes) {
    auto recorder = std::make_shared<Recorder>();
    const auto started = Clock::now();
    OpHandle x = constant({7});
    for (int i = 0; i < 13; ++i) x = sleeping(x, 5000);
    const Result result = evaluate(x, recorder);
    ASSERT_EQ(result.first, ReturnCode::OK);
    EXPECT_EQ(values_of(*result.second), (std::vector<float>{7}));
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(65));
    EXPECT_EQ(recorder->seen().back(), std::make_tuple(14, 14));
}

}  // namespace
}  // namespace slim_test
