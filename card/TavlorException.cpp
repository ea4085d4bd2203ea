#include "card/TavlorException.h"

TavlorException::TavlorException(uint32_t code, const std::string& message)
    : std::runtime_error(message)
    , m_code(code)
{
}

// Defined here so that the class's virtual table lives in one object file.
TavlorException::~TavlorException() = default;
