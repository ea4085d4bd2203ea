#pragma once

// The BAR2 register and bit-field tables of register map 2.0 and the by-name
// lookups over them. Constant data and pure functions: any thread may call.

#include <cstdint>
#include <string>

struct regmap_register_entry_t {
    const char* name;
    const char* description;
    uint64_t offset;
    uint32_t access;
    uint32_t aux_mask;
};

struct regmap_bitfield_entry_t {
    const char* name;
    const char* description;
    uint64_t offset;
    uint64_t mask;
    uint32_t lo_bit;
    uint32_t hi_bit;
    uint32_t access;
    uint32_t aux_mask;
};

inline constexpr uint32_t REGMAP_REG_READ = 1;
inline constexpr uint32_t REGMAP_REG_WRITE = 2;
inline constexpr uint32_t REGMAP_TRIGGER_HI_BIT = 0xFFFFFFFFu;

// Both tables end with an entry whose name is null.
extern const regmap_register_entry_t regmap_bar2_registers[];
extern const regmap_bitfield_entry_t regmap_bar2_bitfields[];

class RegisterMap {
public:
    // Upper-cases the name and turns every "-" into "_"; a null name gives "".
    static std::string normalise(const char* name);

    // First entry whose name equals the normalised name, or null.
    static const regmap_register_entry_t* find_register(const char* name);
    static const regmap_bitfield_entry_t* find_bitfield(const char* name);

    // Bit-field names beginning with the name and, with search_inside, those
    // holding it further in; "  NAME\n" per match, empty for none or for a
    // name shorter than two characters.
    static std::string bitfield_options(const char* name, bool search_inside);
};
