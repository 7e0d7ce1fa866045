// A name service for host names that the HTTP client's test loads and puts first in the process's host look-up: while
// look-ups are held, one of a name under ".held.invalid" waits, as it would on a resolver that does not answer; let
// go, such a name is not found, and no other service is asked. Every other name it leaves to the services after it.

#include <nss.h>

#include <netdb.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace {

std::mutex mutex;
std::condition_variable changed;
bool held = false;
int waiting = 0;

bool isHeldName(const char* name)
{
    static const char suffix[] = ".held.invalid";
    const std::size_t length = std::strlen(name);
    const std::size_t suffixLength = sizeof(suffix) - 1;
    return length >= suffixLength && ::strcasecmp(name + length - suffixLength, suffix) == 0;
}

nss_status lookUp(const char* name, int* errnop, int* h_errnop)
{
    *errnop = ENOENT;
    *h_errnop = HOST_NOT_FOUND;
    if (!isHeldName(name))
        return NSS_STATUS_UNAVAIL; // not ours: the next service answers
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    changed.notify_all();
    // Not for ever, whatever the test does: the program's end waits for the resolver's threads.
    changed.wait_for(lock, std::chrono::minutes(2), [] { return !held; });
    --waiting;
    return NSS_STATUS_NOTFOUND;
}

} // namespace

extern "C" {

// From now on a look-up of a held name waits.
void heldhosts_hold()
{
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
}

// Lets every waiting look-up go, and those to come.
void heldhosts_release()
{
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    changed.notify_all();
}

// The number of look-ups waiting now.
int heldhosts_waiting()
{
    std::lock_guard<std::mutex> lock(mutex);
    return waiting;
}

nss_status _nss_heldhosts_gethostbyname2_r(
    const char* name, int, hostent*, char*, std::size_t, int* errnop, int* h_errnop)
{
    return lookUp(name, errnop, h_errnop);
}

nss_status _nss_heldhosts_gethostbyname_r(const char* name, hostent*, char*, std::size_t, int* errnop, int* h_errnop)
{
    return lookUp(name, errnop, h_errnop);
}

} // extern "C"
