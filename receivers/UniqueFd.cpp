/*
 * Holds one file descriptor, which reset() closes before taking another; a move leaves -1 behind,
 * so the source has nothing to close.
 */
#include "receivers/UniqueFd.h"

#include <unistd.h>

#include <utility>

UniqueFd::UniqueFd(int fd) : fd_(fd) {}

UniqueFd::~UniqueFd()
{
    reset();
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        reset(std::exchange(other.fd_, -1));
    }
    return *this;
}

void UniqueFd::reset(int fd)
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}
