// The one failure of the text layer: a text it cannot take (not valid UTF-8, a character
// that the code page cannot hold, a code page it does not have). The message names the
// fault and never holds more of the text than the character at fault.
#pragma once

#include <stdexcept>
#include <string>

namespace velmora::text {

class TextError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velmora::text
