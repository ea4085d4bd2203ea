#pragma once

// The one error type of TavlorCard: an error code (below) with its message.
// Thrown by any card operation on any thread; immutable once built.

#include <cstdint>
#include <stdexcept>
#include <string>

inline constexpr uint32_t CARD_ERR_OPEN = 1;
inline constexpr uint32_t CARD_ERR_MMAP = 2;
inline constexpr uint32_t CARD_ERR_MUNMAP = 3;
inline constexpr uint32_t CARD_ERR_IOCTL = 4;
inline constexpr uint32_t CARD_ERR_PARAM = 5;
inline constexpr uint32_t CARD_ERR_I2C = 6;
inline constexpr uint32_t CARD_ERR_DMA_TIMEOUT = 7;
inline constexpr uint32_t CARD_ERR_REGISTER = 8;
inline constexpr uint32_t CARD_ERR_REGMAP_VERSION = 9;
inline constexpr uint32_t CARD_ERR_LOCKED = 10;

class TavlorException : public std::runtime_error {
public:
    TavlorException(uint32_t code, const std::string& message);
    ~TavlorException() override;

    uint32_t code() const noexcept { return m_code; }

private:
    uint32_t m_code;
};
