/*
 * Reads this thread's capability sets with capget, flips one bit of the effective set and writes
 * all the sets back with capset.
 */
#include "support/Capability.h"

#include <QtGlobal>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Capability {

bool set(int capability, bool on)
{
    __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // For capability 33, the bit is 1 in word 1.
    const quint32 bit = 1u << (capability % 32);
    if (on)
        data[capability / 32].effective |= bit;
    else
        data[capability / 32].effective &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

} // namespace Capability
