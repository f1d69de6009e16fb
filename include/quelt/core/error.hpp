// The engine's failure: logged at error level with its text, then raised.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include "quelt/core/export.hpp"

namespace quelt {
namespace ml_core {

// A cancelled model run. The model server passes it on unchanged, without retrying.
class QUELT_API InterruptCancelException : public std::exception {};

// Raised after the failure's text was logged at error level. Callers that catch
// std::exception get the same text from what().
class QUELT_API QueltError : public std::exception {
public:
    explicit QueltError(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// A failure whose text is meant for the end user (a model payload that is missing, a model that
// does not take the inputs it is given). The model server passes it on without retrying the run.
// `message` points at the text, which the exception owns and every copy shares, so a copy taken
// through this class (also from a derived one) still reads it; what() gives the same text.
class QUELT_API MessageToUserException : public std::exception {
public:
    explicit MessageToUserException(const char* text) : MessageToUserException(std::string(text ? text : "")) {}
    explicit MessageToUserException(std::string text)
        : text_(std::make_shared<const std::string>(std::move(text))), message(text_->c_str()) {}
    MessageToUserException(const MessageToUserException&) = default;
    MessageToUserException& operator=(const MessageToUserException&) = default;
    ~MessageToUserException() override = default;
    const char* what() const noexcept override { return message; }

private:
    std::shared_ptr<const std::string> text_;

public:
    const char* message;
};

}  // namespace ml_core

namespace detail {
// Base of every exception raise_logged throws: a catch site can tell that the text is in the
// log already and need not write it again.
class QUELT_API LoggedFailure {
public:
    virtual ~LoggedFailure() = default;
};

template <typename E>
class QUELT_API Logged final : public E, public LoggedFailure {
public:
    using E::E;
};

// Writes a failure's text to the log at error level. Out of line, so the raising sites carry
// no logging code of their own.
QUELT_API void log_failure(const std::string& text);

// The failure's text: the format itself when no arguments are given (taken as it is, braces
// included), otherwise the arguments formatted into it.
template <typename... Args>
std::string failure_text(fmt::format_string<Args...> format, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
        return std::string(fmt::string_view(format).data(), fmt::string_view(format).size());
    else
        return fmt::format(format, std::forward<Args>(args)...);
}
}  // namespace detail

namespace ml_core {

// Whether `failure` came from raise_logged or raise_for_user, so its text is in the log already.
inline bool is_logged(const std::exception& failure) noexcept {
    return dynamic_cast<const ::quelt::detail::LoggedFailure*>(&failure) != nullptr;
}

// The one way a failure is raised: its text is logged at error level, then an E (constructed
// from the text) is thrown; catch it as E.
//   raise_logged("slice count must be at least 1, got {}", n);
//   raise_logged<std::out_of_range>("index {} is outside {} values", i, n);
template <typename E = QueltError, typename... Args>
[[noreturn]] void raise_logged(fmt::format_string<Args...> format, Args&&... args) {
    std::string text = ::quelt::detail::failure_text(format, std::forward<Args>(args)...);
    ::quelt::detail::log_failure(text);
    throw ::quelt::detail::Logged<E>(std::move(text));
}

// A failure meant for the end user: logged at error level, raised as MessageToUserException.
template <typename... Args>
[[noreturn]] void raise_for_user(fmt::format_string<Args...> format, Args&&... args) {
    raise_logged<MessageToUserException>(format, std::forward<Args>(args)...);
}

}  // namespace ml_core
}  // namespace quelt
