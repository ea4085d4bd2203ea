#pragma once

// Request numbers of the card driver, private to the card library. The emulator
// spells them out on its own on purpose, so a wrong number cannot pass on both sides.

namespace varek::card_driver {

inline constexpr unsigned long GETCARDS = 0x40047901;
inline constexpr unsigned long SETCARD = 0x80087902;
inline constexpr unsigned long GET_TLP = 0x40047903;
inline constexpr unsigned long WAIT_IRQ = 0x40047904;
inline constexpr unsigned long CANCEL_IRQ_WAIT = 0x40047905;
inline constexpr unsigned long CLEAR_IRQ = 0x40047906;
inline constexpr unsigned long RESET_IRQ_COUNTERS = 0x40047907;
inline constexpr unsigned long MASK_IRQ = 0x40047908;
inline constexpr unsigned long UNMASK_IRQ = 0x40047909;
inline constexpr unsigned long GETLOCK = 0x4004790A;
inline constexpr unsigned long RELEASELOCK = 0x4004790B;

}  // namespace varek::card_driver
