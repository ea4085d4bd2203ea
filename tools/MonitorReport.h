#pragma once

// Renders a monitoring snapshot as a readable table or as JSON, showing only
// the groups that the mask and card type had read. Stateless; any thread.

#include <cstdint>
#include <iosfwd>

#include "card/MonitoringData.h"

class MonitorReport {
public:
    static void print_table(std::ostream& out, const monitoring_data_t& data, uint32_t card_type, uint32_t mask);
    static void print_json(std::ostream& out, const monitoring_data_t& data, uint32_t card_type, uint32_t mask);

    // Which groups a snapshot with this mask holds on this card type.
    static bool has_fpga(uint32_t mask);
    static bool has_ltc(uint32_t card_type, uint32_t mask);
    static bool has_power(uint32_t card_type, uint32_t mask);
};
