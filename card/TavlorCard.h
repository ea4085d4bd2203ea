#pragma once

// Access to one PCIe readout card through its kernel driver: opening, locks,
// register windows, identity, DMA descriptors and interrupts. One owner per
// object; the owner serialises calls that touch the same register word from
// several threads (irq_wait may block in one thread while irq_cancel runs in
// another). Errors are thrown as TavlorException.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "card/TavlorException.h"

// Records of the register and monitoring operations, defined in
// card/RegisterMap.h and card/MonitoringData.h.
struct regmap_register_entry_t;
struct regmap_bitfield_entry_t;
struct monitoring_data_t;

// One GETCARDS entry: a device number that exists and its PCIe endpoint.
struct device_entry_t {
    uint32_t present;
    uint32_t endpoint;
};
static_assert(sizeof(device_entry_t) == 8);

inline constexpr int MAX_DEVICES = 8;

struct device_table_t {
    uint32_t count;
    device_entry_t entries[MAX_DEVICES];
};

// SETCARD record as the driver reads and writes it (64 bytes).
struct card_setup_t {
    uint32_t unused_00[2];
    uint32_t card_number;   // in
    uint32_t bar0_address;  // out
    uint32_t unused_10;
    uint32_t bar1_address;  // out
    uint32_t unused_18;
    uint32_t bar2_address;  // out
    uint32_t unused_20[3];
    uint32_t lock_mask;   // in
    uint32_t lock_tag;    // out
    uint32_t lock_error;  // out: requested bits held by someone else
    uint32_t unused_38[2];
};
static_assert(sizeof(card_setup_t) == 64);
static_assert(offsetof(card_setup_t, card_number) == 0x08);
static_assert(offsetof(card_setup_t, bar0_address) == 0x0C);
static_assert(offsetof(card_setup_t, bar1_address) == 0x14);
static_assert(offsetof(card_setup_t, bar2_address) == 0x1C);
static_assert(offsetof(card_setup_t, lock_mask) == 0x2C);
static_assert(offsetof(card_setup_t, lock_tag) == 0x30);
static_assert(offsetof(card_setup_t, lock_error) == 0x34);

struct lock_release_t {
    uint32_t card_number;
    uint32_t lock_tag;
};
static_assert(sizeof(lock_release_t) == 8);

inline constexpr unsigned ALL_IRQS = 0xFFFFFFFFu;
inline constexpr int NUM_DMA_DESCRIPTORS = 8;
inline constexpr int NUM_IRQS = 8;
inline constexpr unsigned REGMAP_VERSION_SUPPORTED = 2;
inline constexpr unsigned long BAR0_SIZE = 4096;
inline constexpr unsigned long BAR1_SIZE = 4096;
inline constexpr unsigned long BAR2_SIZE = 65536;

class TavlorCard {
public:
    TavlorCard();
    ~TavlorCard();
    TavlorCard(const TavlorCard&) = delete;
    TavlorCard& operator=(const TavlorCard&) = delete;

    // Device, locks and register windows.
    void card_open(int card_number, unsigned lock_mask, bool ignore_version = false);
    void card_close();
    uint32_t get_lock_mask(int device);
    static int number_of_cards();
    static int number_of_devices();
    static device_table_t device_list();
    static int card_to_device_number(int card);
    unsigned long map_memory_bar(unsigned long bus_address, unsigned long size);
    void unmap_memory_bar(unsigned long address, unsigned long size);
    static std::string lockbits2string(uint32_t mask);
    std::string firmware_type_string() const;
    const std::string& id_string() const { return m_idString; }
    uint32_t card_type() const { return m_cardType; }
    static void watchdogtimer_handler(int signal);

    // DMA descriptors (0 to 7), pointers are bus addresses.
    int dma_max_tlp_bytes() const { return m_maxTlpBytes; }
    void dma_to_host(unsigned dma, unsigned long dst, unsigned long size, unsigned flags);
    void dma_from_host(unsigned dma, unsigned long src, unsigned long size, unsigned flags);
    void dma_stop(unsigned dma);
    bool dma_enabled(unsigned dma);
    void dma_wait(unsigned dma);
    unsigned long dma_get_fw_ptr(unsigned dma);
    unsigned long dma_get_ptr(unsigned dma);
    void dma_set_ptr(unsigned dma, unsigned long ptr);
    void dma_advance_ptr(unsigned dma, unsigned long dst, unsigned long size, unsigned long bytes);
    bool dma_cmp_even_bits(unsigned dma);
    void dma_reset();
    void soft_reset();
    void registers_reset();

    // Interrupts 0 to 7; ALL_IRQS selects all eight where allowed.
    void irq_enable(unsigned irq);
    void irq_disable(unsigned irq);
    void irq_wait(unsigned irq);
    void irq_cancel(unsigned irq);
    void irq_clear(unsigned irq);
    void irq_reset_counters(unsigned irq);

    // Process address of a mapped window (0, 1 or 2), for callers that reach
    // registers themselves; use the reg_* helpers below on it.
    void* openBackDoor(int bar);

    // One uncached load or store of a register word in a mapped window. Relaxed
    // atomics: a single machine access, and race-free for the thread sanitizer.
    static uint64_t reg_read64(const void* base, uint64_t offset)
    {
        return __atomic_load_n(word64(base, offset), __ATOMIC_RELAXED);
    }
    static void reg_write64(const void* base, uint64_t offset, uint64_t value)
    {
        __atomic_store_n(word64(base, offset), value, __ATOMIC_RELAXED);
    }
    static uint32_t reg_read32(const void* base, uint64_t offset)
    {
        return __atomic_load_n(word32(base, offset), __ATOMIC_RELAXED);
    }
    static void reg_write32(const void* base, uint64_t offset, uint32_t value)
    {
        __atomic_store_n(word32(base, offset), value, __ATOMIC_RELAXED);
    }

    // Registers by name, I2C and monitoring
    // BAR2 registers and bit fields by name (case-insensitive, "-" as "_").
    // The lookups are static; the accessors need an open card.
    static const regmap_register_entry_t* cfg_register(const char* name);
    static const regmap_bitfield_entry_t* cfg_bitfield(const char* name);
    static std::string cfg_bitfield_options(const char* name, bool search_inside);
    uint64_t cfg_get_reg(const char* name);
    void cfg_set_reg(const char* name, uint64_t value);
    uint64_t cfg_get_option(const char* name, bool show_options = false);
    void cfg_set_option(const char* name, uint64_t value, bool show_options = false);

    // I2C transactions by device string (a table name of this card type or
    // "port:address" / "port1:port2:address") or by 7-bit address. The FIFO
    // waits share the process-wide watchdog with dma_wait: one at a time.
    void i2c_write(const char* device, uint8_t reg, uint8_t data);
    void i2c_write(const char* device, uint8_t reg, unsigned char* data, int count);
    void i2c_read(const char* device, uint8_t reg, unsigned char* buffer, int count);
    void i2c_write_byte(uint8_t address, uint8_t byte);
    void i2c_write_byte(uint8_t address, uint8_t reg, uint8_t byte);
    void i2c_write_bytes(uint8_t address, uint8_t reg, int count, unsigned char* data);
    uint64_t i2c_read_byte(uint8_t address, uint8_t reg);
    void i2c_read_bytes(uint8_t address, uint8_t reg, int count, unsigned char* buffer);
    bool i2c_flush(unsigned int* count);
    void i2c_wait_not_full();
    void i2c_wait_not_empty();
    int i2c_parse_address_string(const char* device, unsigned char* switch1, unsigned char* switch2,
                                 unsigned char* switch3, unsigned char* address);
    void i2c_set_switches(uint8_t switch1, uint8_t switch2, uint8_t switch3);

    // Board health: mask bit 0 the FPGA group, bit 2 the board monitors of the
    // card type (slow: many I2C transactions).
    monitoring_data_t get_monitoring_data(uint32_t mask);
    float fpga_temperature();
    int fpga_fanspeed();

private:
    static volatile uint64_t* word64(const void* base, uint64_t offset)
    {
        return reinterpret_cast<volatile uint64_t*>(reinterpret_cast<uintptr_t>(base) + offset);
    }
    static volatile uint32_t* word32(const void* base, uint64_t offset)
    {
        return reinterpret_cast<volatile uint32_t*>(reinterpret_cast<uintptr_t>(base) + offset);
    }

    // The process-wide flag that watchdogtimer_handler sets; the timed waits
    // clear it before arming the virtual timer and poll it.
    static void watchdog_clear();
    static bool watchdog_expired();

    void release_after_failed_open(bool windows_mapped);
    void unmap_windows();
    void issue(unsigned long request, void* argument, const char* name);
    // Throws the "card not open" error for operation while no device is open,
    // so that nothing reaches the driver on descriptor -1 or an unmapped window.
    void require_open(const char* operation) const;
    void check_dma(unsigned dma, const char* operation) const;
    void irq_request(const char* operation, unsigned irq, unsigned long request, const char* name, int register_step);
    uint64_t bar0(uint64_t offset) const { return reg_read64(bar0_ptr(), offset); }
    const void* bar0_ptr() const { return reinterpret_cast<const void*>(m_bar0Base); }
    const void* bar1_ptr() const { return reinterpret_cast<const void*>(m_bar1Base); }
    const void* bar2_ptr() const { return reinterpret_cast<const void*>(m_bar2Base); }
    void set_control_bits(unsigned dma, uint64_t mask, uint64_t value);

    int m_fd;
    int m_cardNumber;
    int m_maxTlpBytes;
    uint32_t m_cardType;
    uint32_t m_firmwareType;
    std::string m_idString;
    uint32_t m_lockMask;
    uint32_t m_lockTag;
    uint64_t m_bar0Base;
    uint64_t m_bar1Base;
    uint64_t m_bar2Base;

    static std::atomic<int> m_cardsOpen;
};
