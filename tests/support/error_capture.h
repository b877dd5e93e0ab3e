#pragma once
// The message of the error a call raises, when it is of the expected type; otherwise a text that
// names what happened instead, so a failing check says why.
#include <functional>
#include <stdexcept>
#include <string>

namespace test {

template <class Expected>
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const Expected& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("<another error> ") + e.what();
    }
    return "<no error>";
}

using ErrorCapture = std::string (*)(const std::function<void()>&);

}  // namespace test
