/*
 * Gives access to the BAR2 registers by name, either as whole words or as single bitfields. The
 * accessors look the name up in RegisterMap, check the entry's access flags and only then require
 * an open window, so a bad name is reported as CARD_ERR_REGISTER even on a closed card. Field
 * writes keep the neighbouring bits by reading the register first. The plain lookups hand back the
 * table's result and touch no register.
 */
#include <cstdio>
#include <sstream>
#include <string>

#include "card/RegisterMap.h"
#include "card/TavlorCard.h"

namespace {

// The name as the caller gave it, for messages; a null name shows as empty.
std::string shown(const char* name)
{
    return name != nullptr ? name : "";
}

[[noreturn]] void fail(const std::string& message)
{
    throw TavlorException(CARD_ERR_REGISTER, message);
}

void report_unknown_field(const char* name)
{
    std::printf("### Field name \"%s\" not found", shown(name).c_str());
    const std::string options = RegisterMap::bitfield_options(name, true);
    if (options.empty()) {
        std::printf("\n");
    } else {
        std::printf(", suggestions are:\n%s", options.c_str());
    }
    // Flushed because the caller throws next, so the suggestions come out ahead of whatever the
    // handler prints.
    std::fflush(stdout);
}

// Never returns null: fail() throws for an unknown name, so callers can use the entry unchecked.
// The suggestions go to stdout and are not part of the exception.
const regmap_bitfield_entry_t* field_or_report(const char* name, bool show_options)
{
    const regmap_bitfield_entry_t* entry = RegisterMap::find_bitfield(name);
    if (entry == nullptr) {
        if (show_options) {
            report_unknown_field(name);
        }
        fail("Bitfield \"" + shown(name) + "\" unknown");
    }
    return entry;
}

// A closed card has no window to reach.
const void* open_window(const void* base, const char* operation)
{
    if (base == nullptr) {
        throw TavlorException(CARD_ERR_PARAM, std::string(operation) + "(): card not open");
    }
    return base;
}

}  // namespace

const regmap_register_entry_t* TavlorCard::cfg_register(const char* name)
{
    return RegisterMap::find_register(name);
}

const regmap_bitfield_entry_t* TavlorCard::cfg_bitfield(const char* name)
{
    return RegisterMap::find_bitfield(name);
}

std::string TavlorCard::cfg_bitfield_options(const char* name, bool search_inside)
{
    return RegisterMap::bitfield_options(name, search_inside);
}

uint64_t TavlorCard::cfg_get_reg(const char* name)
{
    const regmap_register_entry_t* entry = RegisterMap::find_register(name);
    if (entry == nullptr) {
        fail("Register \"" + shown(name) + "\" unknown");
    }
    if ((entry->access & REGMAP_REG_READ) == 0) {
        fail("Register not readable!");
    }
    return reg_read64(open_window(bar2_ptr(), "cfg_get_reg"), entry->offset);
}

void TavlorCard::cfg_set_reg(const char* name, uint64_t value)
{
    const regmap_register_entry_t* entry = RegisterMap::find_register(name);
    if (entry == nullptr) {
        fail("Register \"" + shown(name) + "\" unknown");
    }
    if ((entry->access & REGMAP_REG_WRITE) == 0) {
        fail("Register \"" + shown(name) + "\" not writeable!");
    }
    reg_write64(open_window(bar2_ptr(), "cfg_set_reg"), entry->offset, value);
}

uint64_t TavlorCard::cfg_get_option(const char* name, bool show_options)
{
    const regmap_bitfield_entry_t* entry = field_or_report(name, show_options);
    if ((entry->access & REGMAP_REG_READ) == 0) {
        fail("Bitfield " + shown(name) + " not readable!");
    }
    // The mask is in register position, so the field is masked first and then shifted down: 0x153
    // with mask 0xF0 and lo_bit 4 gives 5.
    return (reg_read64(open_window(bar2_ptr(), "cfg_get_option"), entry->offset) & entry->mask) >> entry->lo_bit;
}

void TavlorCard::cfg_set_option(const char* name, uint64_t value, bool show_options)
{
    const regmap_bitfield_entry_t* entry = field_or_report(name, show_options);
    if ((entry->access & REGMAP_REG_WRITE) == 0) {
        fail("Bitfield " + shown(name) + " not writeable!");
    }
    // Largest value the field can hold, 0xF for mask 0xF0 and lo_bit 4. A zero mask skips the
    // range check, and the write below then changes no bits.
    const uint64_t max = entry->mask >> entry->lo_bit;
    if (max != 0 && value > max) {
        std::ostringstream text;
        text << "Bitfield " << shown(name) << ": value " << std::dec << value << " (0x" << std::hex << value
             << ") out-of-range [0,0x" << std::uppercase << max << "]";
        fail(text.str());
    }
    const void* base = open_window(bar2_ptr(), "cfg_set_option");
    const uint64_t current = reg_read64(base, entry->offset);
    // Bits outside the field are carried over: 0x123 with value 5, mask 0xF0 and lo_bit 4 becomes
    // 0x103 | 0x50 = 0x153.
    reg_write64(base, entry->offset, (current & ~entry->mask) | ((value << entry->lo_bit) & entry->mask));
}
