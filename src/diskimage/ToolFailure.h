#pragma once

#include "ExitCodes.h"

#include <stdexcept>
#include <string>

// A failure that ends the command: what() is the one line printed on stderr,
// code() the exit status.
class ToolFailure : public std::runtime_error {
public:
    ToolFailure(int code, const std::string &message) : std::runtime_error(message), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

// "<what>: <strerror(errno)>" as a Failure-coded error.
[[noreturn]] void throwErrno(const std::string &what, int code = ExitCode::Failure);
