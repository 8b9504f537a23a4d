// A bind mount for tests that reach a folder by another way than its path; only root may mount.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace bcx::testing {

// `from` is mounted at `at` for the life of the object, when the process may mount.
class ScopedBindMount {
public:
    ScopedBindMount(const std::string& from, const std::string& at)
        : m_at(at), m_mounted(::geteuid() == 0 && ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0) {}
    ~ScopedBindMount() {
        if (m_mounted) ::umount(m_at.c_str());
    }
    ScopedBindMount(const ScopedBindMount&) = delete;
    ScopedBindMount& operator=(const ScopedBindMount&) = delete;
    bool mounted() const { return m_mounted; }

private:
    std::string m_at;
    bool m_mounted;
};

}  // namespace bcx::testing
