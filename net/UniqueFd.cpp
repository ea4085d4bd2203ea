/*
 * Keeps -1 as the mark for no descriptor: a move leaves it in the source, so only the new owner
 * closes the descriptor.
 */
#include "net/UniqueFd.h"

#include <unistd.h>

#include <utility>

UniqueFd::UniqueFd(int fd)
    : m_fd(fd)
{
}

UniqueFd::~UniqueFd()
{
    reset();
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other) {
        reset(std::exchange(other.m_fd, -1));
    }
    return *this;
}

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = fd;
}
