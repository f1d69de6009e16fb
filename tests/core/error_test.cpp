// The one way failures are raised: the text is logged once at error level, then thrown as the
// asked-for type, which a catch site can tell apart from a library failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quelt/core/error.hpp"
#include "quelt/logging.hpp"
#include "refusal.hpp"

using quelt::ml_core::is_logged;
using quelt::ml_core::MessageToUserException;
using quelt::ml_core::QueltError;
using quelt::ml_core::raise_for_user;
using quelt::ml_core::raise_logged;
using quelt_test::expect_refusal;

namespace {

struct Case {
    const char* name;
    std::function<std::vector<std::string>()> raise;  // runs the refusal, gives the error lines
    std::string text;
};

// Hides the exception type E behind one function signature, so that cases expecting different
// types fit in one array.
template <typename E>
std::function<std::vector<std::string>()> refusal(std::function<void()> call, const std::string& text) {
    // Both values are captured by copy because the returned function runs later, in the loop over
    // the cases, when the parameters no longer exist.
    return [call, text] { return expect_refusal<E>(call, text); };
}

}  // namespace

TEST(RaiseLogged, LogsTheTextOnceAtErrorLevelAndThrowsTheAskedType) {
    // This is -1099511627776, which does not fit in 32 bits, so the formatted text would differ if
    // the argument were narrowed on the way.
    const std::int64_t big = -(std::int64_t(1) << 40);
    // The text stands twice in each case: the first is compared with the exception, the second
    // with the log. In the escaped case, "{{" gives one brace, and the closing "{}}}" is the
    // argument 5 followed by one brace.
    const Case cases[] = {
        {"plain text", refusal<QueltError>([] { raise_logged("model not found"); }, "model not found"),
         "model not found"},
        // Without arguments the text is taken as it is: braces from a runtime text stay.
        {"runtime text with braces",
         refusal<QueltError>([] { raise_logged(std::string("needs an {a, b} pair")); }, "needs an {a, b} pair"),
         "needs an {a, b} pair"},
        {"formatted arguments",
         refusal<QueltError>([big] { raise_logged("index {} is outside {} of {}", big, 3u, std::string("x")); },
                             "index -1099511627776 is outside 3 of x"),
         "index -1099511627776 is outside 3 of x"},
        {"escaped braces with arguments",
         refusal<QueltError>([] { raise_logged("needs {{B, 2, {}, {}}} vectors", 4, 5); },
                             "needs {B, 2, 4, 5} vectors"),
         "needs {B, 2, 4, 5} vectors"},
        {"a standard exception type",
         refusal<std::out_of_range>([] { raise_logged<std::out_of_range>("output index {} is outside", 7); },
                                    "output index 7 is outside"),
         "output index 7 is outside"},
        {"a message for the user",
         refusal<MessageToUserException>([] { raise_for_user("Not enough matches detected."); },
                                         "Not enough matches detected."),
         "Not enough matches detected."},
        {"a formatted message for the user",
         refusal<MessageToUserException>([] { raise_for_user("{} takes {} inputs, got {}", "model m", "2", 3); },
                                         "model m takes 2 inputs, got 3"),
         "model m takes 2 inputs, got 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly one line is allowed, so logging again while throwing would fail here.
        EXPECT_EQ(c.raise(), std::vector<std::string>{c.text});
    }
}

TEST(RaiseLogged, UserMessagesKeepTheirTextInTheMessageField) {
    try {
        raise_for_user("{} failed: {}", "model tiny", "bad input");
        // Without this the test would pass silently if the call returned, because the checks are
        // all in the handler.
        FAIL() << "no exception";
    } catch (const MessageToUserException& e) {
        const MessageToUserException copy = e;  // sliced to the base: the text stays readable
        EXPECT_STREQ(copy.message, "model tiny failed: bad input");
        EXPECT_STREQ(copy.what(), "model tiny failed: bad input");
    }
}

TEST(RaiseLogged, CatchSitesTellRaisedFailuresFromLibraryFailures) {
    // The handler sees only the std::exception base, as a general catch site would, so is_logged
    // has to find its answer in the thrown object itself.
    const auto caught = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return is_logged(e);
        }
        // Returning false alone would satisfy the EXPECT_FALSE checks even if nothing was thrown.
        // ADD_FAILURE is used because FAIL() returns without a value and does not compile in a
        // lambda that returns bool.
        ADD_FAILURE() << "no exception";
        return false;
    };
    // Has to outlive the calls below. The captured lines are not examined in this test.
    quelt::Logging::CaptureLog quiet;
    EXPECT_TRUE(caught([] { raise_logged("x"); }));
    EXPECT_TRUE(caught([] { raise_logged<std::invalid_argument>("x {}", 1); }));
    EXPECT_TRUE(caught([] { raise_for_user("x"); }));
    EXPECT_FALSE(caught([] { throw std::runtime_error("x"); }));
    // The type alone does not decide: raise_logged throws something caught as QueltError that
    // counts as logged, while a QueltError thrown directly does not. A catch site can use this to
    // log only what has not been logged yet.
    EXPECT_FALSE(caught([] { throw QueltError("x"); }));
    EXPECT_FALSE(caught([] { throw MessageToUserException("x"); }));
}
