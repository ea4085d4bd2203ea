#pragma once

// Owns one file descriptor and closes it when dropped; move-only.
// Not thread-safe: the owner serialises reset() against every use of get().
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd);
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Closes the held descriptor (if any) and takes fd instead.
    void reset(int fd = -1);

private:
    int m_fd = -1;
};
