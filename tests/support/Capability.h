#pragma once

// Root may read and write any file whatever its permissions. A test that needs a file this process cannot read or
// write, as a file of another owner or on a read-only mount would be, sets aside the capabilities that allow it, on
// the calling thread only (the one that opens the file), and takes them back afterwards.
namespace Capability {

// Turns one of this thread's effective capabilities (CAP_DAC_OVERRIDE, ...) off or on again; false when the kernel
// refused.
bool set(int capability, bool on);

} // namespace Capability
