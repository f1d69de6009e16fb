// The engine's failure: logged at error level with its text, then raised.
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace quelt {
namespace ml_core {

// A cancelled model run. The model server passes it on unchanged, without retrying.
class InterruptCancelException : public std::exception {};

// Raised after the failure's text was logged at error level. Callers that catch
// std::exception get the same text from what().
class QueltError : public std::exception {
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
class MessageToUserException : public std::exception {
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

// Logs "{}" with `text` at error level and throws QueltError(text).
[[noreturn]] void raise_logged(const std::string& text);

}  // namespace ml_core
}  // namespace quelt
